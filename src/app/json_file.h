#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tqr::app {

// The pretty form every JSON file of the program uses: two-blank indent, keys in
// insertion order, non-ASCII as \u escapes, the platform's line breaks (CR LF on
// Windows), no line break after the closing brace.
std::string pretty_json(const nlohmann::ordered_json& value);

// Writes `value` in the pretty form to "<path>.tmp", then renames it over `path`
// in one atomic replace. Creates the parent folders. Throws on I/O errors.
void atomic_json_write(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace tqr::app
