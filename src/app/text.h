#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Unicode-aware helpers for the UTF-8 text the program keeps: identifiers stored
// lower-case, fingerprints upper-case, limits counted in code points.
namespace tqr::app {

// Full Unicode case mappings (root locale), as ICU applies them to a whole
// string; invalid UTF-8 sequences come out as U+FFFD.
std::string lower_case(std::string_view utf8);
std::string upper_case(std::string_view utf8);

// Number of code points; each byte of an invalid sequence counts as one.
std::size_t code_point_count(std::string_view utf8);
// The first `limit` code points (the whole text when it is shorter), never
// splitting a code point.
std::string cut_code_points(std::string_view utf8, std::size_t limit);

// Paths from and to UTF-8 text without passing through the Windows code page.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tqr::app
