#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace tqr::host {

// Per-device force-JPEG registry: a device forced here gets JPEG on its next
// connections until the deadline passes. One per host, in memory only; used on
// the host's loop thread.
class H264CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;

  // Case-folded, white space collapsed and trimmed, first 80 characters.
  static std::string key(std::string_view device);

  // Seconds the device is still forced onto JPEG, or 0 (an expired entry is removed).
  double forced_for(std::string_view device, Clock::time_point now = Clock::now());
  // Forces the device onto JPEG for `seconds` from now, replacing any earlier deadline.
  double force(std::string_view device, double seconds, Clock::time_point now = Clock::now());

 private:
  std::map<std::string, Clock::time_point, std::less<>> forced_until_;
};

}  // namespace tqr::host
