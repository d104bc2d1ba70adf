#include "peers/json_fields.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/file_bytes.h"
#include "app/json_file.h"
#include "app/log.h"
#include "app/text.h"

namespace tqr::peers::detail {

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return value.dump();
  return {};
}

std::string text_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it == object.end() ? std::string() : text_of(*it);
}

bool flag_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

const Json& object_field(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

std::vector<std::string> texts_field(const Json& object, std::string_view key) {
  std::vector<std::string> texts;
  if (!object.is_object()) return texts;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return texts;
  for (const auto& entry : *it) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

std::string without_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool read_registry(const std::filesystem::path& path, std::string_view list_key,
                   std::string_view entry_name, std::string_view what,
                   const std::function<void(const Json&)>& on_entry) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return true;
  try {
    const Json document = Json::parse(app::read_file_bytes(path));
    if (!document.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    const auto list = document.find(list_key);
    if (list == document.end() || list->is_null()) return true;
    if (!list->is_array()) throw std::runtime_error(fmt::format("\"{}\" is not a list", list_key));
    for (const auto& entry : *list) {
      if (!entry.is_object())
        throw std::runtime_error(fmt::format("{} is not an object", entry_name));
      on_entry(entry);
    }
    return true;
  } catch (const std::exception& error) {
    app::log_error_details(spdlog::level::err,
                           fmt::format("Ignoring unreadable {}: {}", what, app::path_to_utf8(path)),
                           error);
    return false;
  }
}

void set_aside_damaged(const std::filesystem::path& path) {
  std::error_code ec;
  const auto aside = app::keep_damaged_copy(path, ec);
  if (ec) {
    spdlog::warn("Could not keep a copy of {} before rewriting it: {}", app::path_to_utf8(path),
                 ec.message());
    // Rewriting it now would lose for good what could not be read.
    throw std::filesystem::filesystem_error("cannot keep a copy of the unreadable file", path, ec);
  } else if (!aside.empty()) {
    spdlog::warn("Kept the unreadable {} as {}", app::path_to_utf8(path), app::path_to_utf8(aside));
  }
}

}  // namespace tqr::peers::detail
