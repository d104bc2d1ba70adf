#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

// Unicode-aware text helpers over UTF-8 strings. Limits "in characters" count
// code points, so cutting never splits a UTF-8 sequence.
namespace tqr::app {

// Walks `text` code point by code point, calling visit(code_point, begin, end)
// with the byte range of each; an ill-formed sequence comes as a negative code
// point covering the bytes ICU skips for it. Stops when visit returns false.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("text is too long");
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (!visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i))) return;
  }
}

// The first `count` code points of `text`. Invalid UTF-8 is passed through
// byte by byte (each invalid byte counts as one character).
std::string cut_code_points(std::string_view text, std::size_t count);

// Number of code points (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);

// Full Unicode case folding ("Straße" and "STRASSE" fold to the same text).
std::string casefold(std::string_view text);

// Every run of Unicode white space replaced by one blank, ends trimmed.
std::string collapse_whitespace(std::string_view text);

// Unicode white space removed from both ends.
std::string trim_whitespace(std::string_view text);

// `text` with every ill-formed UTF-8 byte replaced by U+FFFD, for text that
// comes from another program (its error output) and goes into the log.
std::string replace_invalid_utf8(std::string_view text);

// Full Unicode case mappings (root locale, so "ß" upper-cases to "SS"), as
// identifiers are stored lower-case and fingerprints upper-case. Invalid UTF-8
// comes out as U+FFFD.
std::string lower_case(std::string_view text);
std::string upper_case(std::string_view text);

// Paths from and to UTF-8 text without passing through the Windows code page.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tqr::app
