#pragma once

#include <string>
#include <string_view>

namespace tqr::app {

// A fresh pairing key for display: 18 random bytes in Base32, the first 25
// characters cut into five hyphen-joined groups of five (29 characters).
std::string new_pairing_key();

// The form that keys the proofs: full Unicode upper-case mapping, then only
// Unicode letters and digits kept. Input and output are UTF-8; invalid UTF-8
// sequences are dropped rather than guessed at.
std::string normalize_pairing_key(std::string_view key);

}  // namespace tqr::app
