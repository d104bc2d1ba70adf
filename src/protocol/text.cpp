#include "protocol/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "app/text.h"

namespace tqr::protocol {

namespace {

constexpr UChar32 REPLACEMENT = 0xFFFD;

void append_code_point(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  app::for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
    valid = c >= 0;
    return valid;
  });
  return valid;
}

std::string utf8_lower(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text is too long");
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string blank_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  app::for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0) {
      append_code_point(out, REPLACEMENT);
    } else if (u_charType(c) == U_CONTROL_CHAR) {
      out += ' ';
    } else {
      append_code_point(out, c);
    }
    return true;
  });
  return out;
}

std::optional<WholeNumber> read_whole_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed as unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  (void)end;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t limit = negative ? max + 1 : max;
  WholeNumber number;
  if (error == std::errc::result_out_of_range || magnitude > limit) {
    number.out_of_range = true;
    magnitude = limit;
  }
  if (negative) {
    number.value = magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  } else {
    number.value = static_cast<std::int64_t>(magnitude);
  }
  return number;
}

}  // namespace tqr::protocol
