#include "platform/local_time.h"

namespace tqr::platform {

namespace {

// Days from the civil date 1970-01-01 (proleptic Gregorian), for the offset
// between two broken-down times without going through the time zone again.
long days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

long seconds_of(const std::tm& t) {
  return days_from_civil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                         static_cast<unsigned>(t.tm_mday)) *
             86400L +
         t.tm_hour * 3600L + t.tm_min * 60L + t.tm_sec;
}

}  // namespace

LocalTime local_time(std::time_t when) {
  LocalTime result;
  std::tm utc{};
#if defined(_WIN32)
  localtime_s(&result.fields, &when);
  gmtime_s(&utc, &when);
#else
  localtime_r(&when, &result.fields);
  gmtime_r(&when, &utc);
#endif
  result.utc_offset_seconds = seconds_of(result.fields) - seconds_of(utc);
  return result;
}

}  // namespace tqr::platform
