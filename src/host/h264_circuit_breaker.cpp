/*
 * Keeps one deadline per normalized device name and drops an expired one only when that device is
 * next asked about.
 */
#include "host/h264_circuit_breaker.h"

#include "app/text.h"

namespace tqr::host {

std::string H264CircuitBreaker::key(std::string_view device) {
  return app::cut_code_points(app::collapse_whitespace(app::casefold(device)), 80);
}

double H264CircuitBreaker::forced_for(std::string_view device, Clock::time_point now) {
  const auto found = forced_until_.find(key(device));
  if (found == forced_until_.end()) return 0.0;
  // Forced for 30 s at t=100, a device has 20 s left at t=110; at t=130 exactly the entry is
  // already expired.
  const double remaining = std::chrono::duration<double>(found->second - now).count();
  if (remaining <= 0.0) {
    forced_until_.erase(found);
    return 0.0;
  }
  return remaining;
}

double H264CircuitBreaker::force(std::string_view device, double seconds, Clock::time_point now) {
  forced_until_[key(device)] =
      now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return seconds;
}

}  // namespace tqr::host
