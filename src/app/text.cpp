#include "app/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tqr::app {

namespace {

// Length in bytes of the valid UTF-8 sequence at `i`, or 1 for an invalid byte.
std::size_t sequence_length(std::string_view text, std::size_t i, UChar32* code_point) {
  int32_t offset = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()),
          c);
  if (code_point) *code_point = c;
  return c < 0 ? 1 : static_cast<std::size_t>(offset) - i;
}

}  // namespace

std::string cut_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    i += sequence_length(text, i, nullptr);
  }
  return std::string(text.substr(0, i));
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += sequence_length(text, i, nullptr);
  return n;
}

std::string casefold(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = 0;
    const std::size_t len = sequence_length(text, i, &c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace tqr::app
