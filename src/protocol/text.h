#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 rules for values read off the wire that app/text.h does not already
// cover (cutting, counting and white space live there).
namespace tqr::protocol {

bool is_valid_utf8(std::string_view text);

// Full Unicode lower-case mapping (root locale, so "I" becomes "i" on every
// system). Ill-formed input bytes become U+FFFD.
std::string utf8_lower(std::string_view text);

// Every control character (general category Cc: C0, DEL, C1, including TAB,
// CR and LF) replaced by one blank, so that a client-chosen name cannot start a
// new record in a line-based log or split a TAB-separated one. Ill-formed bytes
// become U+FFFD.
std::string blank_control_characters(std::string_view text);

// A whole number written as decimal digits with an optional leading "+" or
// "-" and nothing else; nullopt for any other text. Digits beyond 64 bits give
// the largest value of that sign, with `out_of_range` set: each reader decides
// whether that is a refusal (handshake members) or the value (input events).
struct WholeNumber {
  std::int64_t value = 0;
  bool out_of_range = false;
};
std::optional<WholeNumber> read_whole_number(std::string_view text);

}  // namespace tqr::protocol
