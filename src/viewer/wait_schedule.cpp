/*
 * Doubles the wait with each attempt since the last stable run, up to a ceiling, and shortens the
 * first wait after a stable one.
 */
#include "viewer/wait_schedule.h"

#include <algorithm>
#include <cmath>

namespace tqr::viewer {

double reconnect_delay_seconds(int attempt) {
  // Attempt 6 already gives 2 * 2^5 = 64, above the ceiling, so larger exponents are not needed.
  const int exponent = std::min(std::max(attempt, 1) - 1, 5);
  return std::min(RECONNECT_MAX_SECONDS, RECONNECT_BASE_SECONDS * std::pow(2.0, exponent));
}

WaitSchedule::Wait WaitSchedule::after_run(bool stable) {
  if (stable) attempt_ = 0;
  ++attempt_;
  double seconds = reconnect_delay_seconds(attempt_);
  if (stable && attempt_ == 1) seconds = std::min(seconds, RECONNECT_FIRST_SECONDS);
  return {seconds, attempt_};
}

}  // namespace tqr::viewer
