#include "app/secure_random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace tqr::app {

namespace {

constexpr std::string_view STANDARD_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::vector<unsigned char>& bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
  std::vector<unsigned char> out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return out;
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  return encode(bytes, STANDARD_ALPHABET, true);
}

std::string base64_url_encode_unpadded(const std::vector<unsigned char>& bytes) {
  return encode(bytes, URL_ALPHABET, false);
}

bool base64_decode_strict(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < STANDARD_ALPHABET.size(); ++i) {
    value[static_cast<unsigned char>(STANDARD_ALPHABET[i])] = static_cast<int>(i);
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && static_cast<std::size_t>(k) >= 4 - padding) {
        v[k] = 0;
        continue;
      }
      v[k] = value[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<unsigned char>(triple >> 16));
    if (!(last && padding == 2)) out.push_back(static_cast<unsigned char>((triple >> 8) & 0xFF));
    if (!(last && padding >= 1)) out.push_back(static_cast<unsigned char>(triple & 0xFF));
    // Canonical form only: the bits dropped by the padding must be zero.
    if (last && padding == 2 && (v[1] & 0x0F) != 0) return false;
    if (last && padding == 1 && (v[2] & 0x03) != 0) return false;
  }
  return true;
}

std::string random_hex_id() {
  const auto bytes = secure_random_bytes(16);
  return to_hex_lower(bytes.data(), bytes.size());
}

std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex_lower(digest, length);
}

std::string to_hex_lower(const unsigned char* data, std::size_t size) {
  static constexpr std::string_view HEX = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += HEX[data[i] >> 4];
    out += HEX[data[i] & 15];
  }
  return out;
}

}  // namespace tqr::app
