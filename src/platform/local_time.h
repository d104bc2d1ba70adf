#pragma once

#include <ctime>

namespace tqr::platform {

struct LocalTime {
  std::tm fields{};             // local calendar time
  long utc_offset_seconds = 0;  // local time minus UTC, daylight saving included
};

// The local time of `when` with its offset from UTC (thread-safe).
LocalTime local_time(std::time_t when);

}  // namespace tqr::platform
