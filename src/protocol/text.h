#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text rules for values read off the wire. Lengths stated in
// "characters" count Unicode code points, never bytes or UTF-16 units.
namespace tqr::protocol {

bool is_valid_utf8(std::string_view text);

// Number of code points; each byte of an ill-formed sequence counts as one.
std::size_t utf8_length(std::string_view text);

// The first `max_code_points` code points of `text`. The cut always falls on a
// sequence boundary, so a valid input gives a valid output.
std::string utf8_prefix(std::string_view text, std::size_t max_code_points);

// Full Unicode lower-case mapping (root locale, so "I" becomes "i" on every
// system). Ill-formed input bytes become U+FFFD.
std::string utf8_lower(std::string_view text);

// Every control character (general category Cc: C0, DEL, C1, including TAB,
// CR and LF) replaced by one blank, so that a client-chosen name cannot start a
// new record in a line-based log or split a TAB-separated one.
std::string blank_control_characters(std::string_view text);

// Every run of white space (Unicode White_Space) turned into one blank, and
// none left at either end.
std::string collapse_white_space(std::string_view text);

}  // namespace tqr::protocol
