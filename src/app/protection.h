#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tqr::app {

// Per-user protection of secrets at rest, through the platform layer (DPAPI on
// Windows, AES-256-GCM with a per-user key elsewhere). Throws std::system_error
// when the platform refuses.
std::vector<unsigned char> dpapi_transform(const std::vector<unsigned char>& data, bool protect);

// Text form of a protected value: standard Base64 of the protected bytes.
std::string protect_text(std::string_view plain);
// Strict Base64, unprotect, UTF-8 check. Throws on any failure.
std::string unprotect_text(std::string_view protected_text);

// The normalised pairing key, protected, in text form; and back.
std::string protect_pairing_key(std::string_view key);
std::string unprotect_pairing_key(std::string_view protected_text);

}  // namespace tqr::app
