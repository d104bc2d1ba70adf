#include "protocol/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>
#include <stdexcept>

namespace tqr::protocol {

namespace {

constexpr UChar32 REPLACEMENT = 0xFFFD;

// Walks `text` code point by code point; ill-formed sequences come out as a
// negative value covering the bytes ICU skips for them.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text is too long");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (!visit(c, start, i)) return;
  }
}

void append_code_point(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for_each_code_point(text, [&](UChar32 c, int32_t, int32_t) {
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
  for_each_code_point(text, [&](UChar32 c, int32_t, int32_t) {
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

}  // namespace tqr::protocol
