#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// Tolerant field access for JSON written by other programs (the Tailscale CLI)
// or by hand (the registries): a missing object reads as empty, a missing or null
// field as empty text, false or an empty list.
namespace tqr::peers::detail {

using Json = nlohmann::ordered_json;

// Text of a value: strings as they are, numbers as their decimal text (user IDs
// arrive as numbers), anything else empty.
std::string text_of(const Json& value);
std::string text_field(const Json& object, std::string_view key);
// True only for the boolean true.
bool flag_field(const Json& object, std::string_view key);
// The field when it is an object, else an empty object.
const Json& object_field(const Json& object, std::string_view key);
// The string entries of an array field, in order.
std::vector<std::string> texts_field(const Json& object, std::string_view key);

// The text with every trailing "." removed (MagicDNS names end in one).
std::string without_trailing_dots(std::string text);

// Reads a registry file (a JSON object whose `list_key` member is a list of
// objects) and hands each entry to `on_entry`, in order. A missing file or a
// missing or null list is an empty registry. Anything unreadable (the file, its
// JSON, the list, an entry that is not an object, an error of `on_entry`) stops
// the reading, is logged as "Ignoring unreadable <what>: <path>" and makes the
// result false: the registry was read only in part.
bool read_registry(const std::filesystem::path& path, std::string_view list_key,
                   std::string_view entry_name, std::string_view what,
                   const std::function<void(const Json&)>& on_entry);

// Copies a registry file that was read only in part to "<file>.damaged" before
// the next save rewrites it, so the entries that could not be read are not lost.
// A failure to copy is logged and thrown (std::filesystem::filesystem_error),
// so that the save does not rewrite the file.
void set_aside_damaged(const std::filesystem::path& path);

}  // namespace tqr::peers::detail
