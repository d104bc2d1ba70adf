#include "app/json_file.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "app/secure_random.h"
#include "platform/line_break.h"

namespace tqr::app {

namespace {

constexpr std::string_view HEX = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// Pure-ASCII JSON string: the two-character escapes for quote, backslash and
// the usual control characters, \u00XX for other control characters, and every
// non-ASCII character as \uXXXX (a surrogate pair beyond U+FFFF). DEL (0x7F) is
// ASCII and stays as it is.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(data, i, length, c);
    if (c < 0) throw std::invalid_argument("JSON text is not valid UTF-8");
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          append_u_escape(out, static_cast<unsigned>(c));
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (c <= 0xFFFF) {
          append_u_escape(out, static_cast<unsigned>(c));
        } else {
          append_u_escape(out, U16_LEAD(c));
          append_u_escape(out, U16_TRAIL(c));
        }
    }
  }
  out += '"';
}

void append_indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void append_value(std::string& out, const nlohmann::ordered_json& value, int depth) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      out += platform::LINE_BREAK;
      std::size_t left = value.size();
      for (const auto& [key, member] : value.items()) {
        append_indent(out, depth + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, member, depth + 1);
        if (--left > 0) out += ',';
        out += platform::LINE_BREAK;
      }
      append_indent(out, depth);
      out += '}';
      return;
    }
    case Type::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      out += platform::LINE_BREAK;
      std::size_t left = value.size();
      for (const auto& member : value) {
        append_indent(out, depth + 1);
        append_value(out, member, depth + 1);
        if (--left > 0) out += ',';
        out += platform::LINE_BREAK;
      }
      append_indent(out, depth);
      out += ']';
      return;
    }
    case Type::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Type::discarded:
    case Type::binary:
      throw std::invalid_argument("value has no JSON form");
    default:
      // Numbers, booleans and null: the library's own shortest round-trip form.
      out += value.dump();
      return;
  }
}

std::error_code last_error_or(std::errc fallback) {
  return errno != 0 ? std::error_code(errno, std::generic_category())
                    : std::make_error_code(fallback);
}

}  // namespace

std::string pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

void atomic_json_write(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                       TemporaryName naming) {
  namespace fs = std::filesystem;
  const std::string text = pretty_json(value);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path temporary = path;
  if (naming == TemporaryName::unique) temporary += "." + random_hex_id().substr(0, 16);
  temporary += ".tmp";
  errno = 0;
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out)
    throw fs::filesystem_error("cannot create", temporary, last_error_or(std::errc::io_error));
  try {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out)
      throw fs::filesystem_error("cannot write", temporary, last_error_or(std::errc::io_error));
    // rename replaces the target in one step: a reader sees the old file or the
    // new one, never a part of either.
    fs::rename(temporary, path);
  } catch (...) {
    out.close();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

std::filesystem::path keep_damaged_copy(const std::filesystem::path& path, std::error_code& error) {
  namespace fs = std::filesystem;
  error.clear();
  if (!fs::exists(path, error)) return {};
  for (int number = 0;; ++number) {
    fs::path copy = path;
    copy += ".damaged";
    if (number > 0) {
      // Appended in two steps: GCC 12 takes `"." + std::to_string(n)` at -O2
      // for an overlapping copy (a false -Wrestrict).
      copy += ".";
      copy += std::to_string(number);
    }
    std::error_code ignored;
    const bool taken = fs::symlink_status(copy, ignored).type() != fs::file_type::not_found;
    // Without overwrite_existing the copy fails on a name that is taken. A
    // signal arriving during the copy interrupts it (the kernel's copy is not
    // restarted): that copy is begun again, not reported as a failure.
    for (;;) {
      if (fs::copy_file(path, copy, fs::copy_options::none, error)) return copy;
      if (error == std::errc::file_exists) break;
      // A copy cut short (a full disk, a signal) is no copy, yet would pass for one.
      if (!taken) fs::remove(copy, ignored);
      if (error != std::errc::interrupted) return {};
    }
  }
}

}  // namespace tqr::app
