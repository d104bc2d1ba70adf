#include "app/pairing_key.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "app/secure_random.h"

namespace tqr::app {

std::string new_pairing_key() {
  static constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const auto bytes = secure_random_bytes(18);
  std::string encoded;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      encoded.push_back(BASE32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) encoded.push_back(BASE32[(buffer << (5 - bits)) & 31]);
  std::string grouped;
  for (int group = 0; group < 5; ++group) {
    if (group > 0) grouped.push_back('-');
    grouped.append(encoded, static_cast<std::size_t>(group) * 5, 5);
  }
  return grouped;
}

std::string normalize_pairing_key(std::string_view key) {
  // toUpper on a whole string applies the full mapping (one code point may
  // become several, as "ß" becomes "SS"), which per-character upper-casing would not.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (c == 0xFFFD) continue;  // what fromUTF8 leaves for invalid input
    if (u_isalpha(c) || u_isdigit(c)) {
      char buf[4];
      int32_t len = 0;
      UBool error = false;
      U8_APPEND(buf, len, 4, c, error);
      if (!error) out.append(buf, static_cast<std::size_t>(len));
    }
  }
  return out;
}

}  // namespace tqr::app
