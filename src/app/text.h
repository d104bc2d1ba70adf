#pragma once

#include <string>
#include <string_view>

// Unicode-aware text helpers over UTF-8 strings. Limits "in characters" count
// code points, so cutting never splits a UTF-8 sequence.
namespace tqr::app {

// The first `count` code points of `text`. Invalid UTF-8 is passed through
// byte by byte (each invalid byte counts as one character).
std::string cut_code_points(std::string_view text, std::size_t count);

// Number of code points (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);

// Full Unicode case folding ("Straße" and "STRASSE" fold to the same text).
std::string casefold(std::string_view text);

// Every run of Unicode white space replaced by one blank, ends trimmed.
std::string collapse_whitespace(std::string_view text);

}  // namespace tqr::app
