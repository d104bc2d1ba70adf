#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

// Time as the host's tasks measure and wait for it: seconds as doubles, as
// the configuration and the rate rules state them.
namespace tqr::host {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// The duration of `seconds` on the steady clock.
Clock::duration clock_duration(double seconds);

// Waits on the calling coroutine's executor; returns at once for 0 or less.
// Cancellation ends the wait with operation_aborted.
boost::asio::awaitable<void> sleep_for(Clock::duration duration);
boost::asio::awaitable<void> sleep_seconds(double seconds);

}  // namespace tqr::host
