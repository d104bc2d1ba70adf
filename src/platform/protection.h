#pragma once

#include <span>
#include <vector>

namespace tqr::platform {

// Per-user protection of secrets at rest: what protect_bytes returns can be
// turned back by unprotect_bytes only for the same user account.
//
// Windows: DPAPI (CryptProtectData / CryptUnprotectData), no key kept by us.
// Linux: AES-256-GCM under a random 32-byte key of the user's own, kept in a
//   file outside the configuration folder (see posix/protection.cpp), so a
//   configuration folder copied to another account cannot be read there.
// Elsewhere: no protection service, both calls fail.
//
// Both throw std::system_error when the service refuses (a blob of another
// user, a damaged blob, no service). Safe to call from any thread.
std::vector<unsigned char> protect_bytes(std::span<const unsigned char> plain);
std::vector<unsigned char> unprotect_bytes(std::span<const unsigned char> blob);

}  // namespace tqr::platform
