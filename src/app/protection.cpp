#include "app/protection.h"

#include <unicode/utf8.h>

#include <stdexcept>

#include "app/pairing_key.h"
#include "app/secure_random.h"
#include "platform/protection.h"

namespace tqr::app {

namespace {

bool is_utf8(const std::vector<unsigned char>& bytes) {
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::vector<unsigned char> dpapi_transform(const std::vector<unsigned char>& data, bool protect) {
  return protect ? platform::protect_bytes(data) : platform::unprotect_bytes(data);
}

std::string protect_text(std::string_view plain) {
  const std::vector<unsigned char> bytes(plain.begin(), plain.end());
  return base64_encode(dpapi_transform(bytes, true));
}

std::string unprotect_text(std::string_view protected_text) {
  std::vector<unsigned char> blob;
  if (!base64_decode_strict(protected_text, blob)) {
    throw std::invalid_argument("protected text is not valid Base64");
  }
  const auto plain = dpapi_transform(blob, false);
  if (!is_utf8(plain)) throw std::invalid_argument("protected text is not UTF-8");
  return std::string(plain.begin(), plain.end());
}

std::string protect_pairing_key(std::string_view key) {
  return protect_text(normalize_pairing_key(key));
}

std::string unprotect_pairing_key(std::string_view protected_text) {
  return normalize_pairing_key(unprotect_text(protected_text));
}

}  // namespace tqr::app
