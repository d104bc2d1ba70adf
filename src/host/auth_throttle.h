#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tqr::host {

inline constexpr int AUTH_FAILURE_LIMIT = 5;
inline constexpr double AUTH_FAILURE_WINDOW = 120.0;
inline constexpr double AUTH_BLOCK_SECONDS = 60.0;
inline constexpr double AUTH_BLOCK_MAX_SECONDS = 3600.0;

// Slows down addresses that keep failing authentication: five failures within
// two minutes block the address for a minute, doubling with every further five
// failures inside the window, up to an hour. In memory only; used on the host's
// loop thread (no lock).
class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Seconds the address is still blocked; 0 when free.
  double blocked_for(const std::string& address, Clock::time_point now = Clock::now()) const;
  // Length in seconds of the block this failure started, or 0.
  double record_failure(const std::string& address, Clock::time_point now = Clock::now());
  void record_success(const std::string& address);

 private:
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> failures_;
  std::map<std::string, Clock::time_point, std::less<>> blocked_until_;
};

// The public face of a rejection: what the client is told.
struct PublicAuthError {
  std::string code;
  std::string message;
};

// Maps an internal rejection reason to the code and message sent to the client.
// The public text never carries the address, the device name or identity data.
PublicAuthError public_auth_error(std::string_view reason);

}  // namespace tqr::host
