#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

namespace tqr::app {

// The pretty form every JSON file of the program uses: two-blank indent, keys in
// insertion order, non-ASCII as \u escapes, the platform's line breaks (CR LF on
// Windows), no line break after the closing brace.
std::string pretty_json(const nlohmann::ordered_json& value);

// How the temporary file of a write is named: "<path>.tmp" (one writer of the
// file, so a leftover of an interrupted write is reused), or with a random part
// of its own ("<path>.<random>.tmp") where several programs may write the file
// at once.
enum class TemporaryName { shared, unique };

// Writes `value` in the pretty form to the temporary file, then renames it over
// `path` in one atomic replace. Creates the parent folders. Throws on I/O
// errors, leaving no temporary file.
void atomic_json_write(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                       TemporaryName naming = TemporaryName::shared);

// Copies `path` to "<path>.damaged" before a file that could be read only in
// part is rewritten, so what could not be read is not lost. An earlier copy is
// never replaced (it may be the one that still holds what was lost first): the
// copy then goes to "<path>.damaged.1", ".2" and so on. Returns the copy's
// path, or the error when no copy could be made (a copy cut short is removed);
// nothing is done (and an empty path returned) when `path` does not exist.
std::filesystem::path keep_damaged_copy(const std::filesystem::path& path, std::error_code& error);

}  // namespace tqr::app
