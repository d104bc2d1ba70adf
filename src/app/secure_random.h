#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tqr::app {

// Bytes from the system's cryptographically secure random source (OpenSSL's
// RAND_bytes). Throws std::runtime_error if the source fails.
std::vector<unsigned char> secure_random_bytes(std::size_t count);

// Base64 helpers shared by tokens, nonces and the protected text form.
std::string base64_encode(const std::vector<unsigned char>& bytes);
std::string base64_url_encode_unpadded(const std::vector<unsigned char>& bytes);
// Strict standard Base64 (alphabet A-Z a-z 0-9 + /, correct "=" padding);
// returns false on anything else.
bool base64_decode_strict(std::string_view text, std::vector<unsigned char>& out);

// 32 lower-case hex digits from 16 random bytes: transfer ids and request ids.
std::string random_hex_id();

// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(const void* data, std::size_t size);

// Lower-case hexadecimal of bytes.
std::string to_hex_lower(const unsigned char* data, std::size_t size);

}  // namespace tqr::app
