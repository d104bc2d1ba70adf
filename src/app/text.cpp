#include "app/text.h"

#include <unicode/locid.h>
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

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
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

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-blank character
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = 0;
    const std::size_t len = sequence_length(text, i, &c);
    if (!(c >= 0 && u_isUWhiteSpace(c))) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = 0;
    const std::size_t len = sequence_length(text, i, &c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {  // the common case, without a round trip through UTF-16
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = from_utf8(text);
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string upper_case(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString u = from_utf8(text);
  u.toUpper(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tqr::app
