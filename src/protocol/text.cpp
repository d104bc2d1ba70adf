#include "protocol/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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

}  // namespace tqr::protocol
