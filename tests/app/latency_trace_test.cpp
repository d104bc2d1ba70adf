#include "app/latency_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tqr::app {
namespace {

// The measuring program pairs each line's stage with its time on the shared
// monotonic clock, so the lines must be whole, in call order and on that clock.
TEST(LatencyTrace, WritesEachStageWithItsMonotonicTimeInOrder) {
  test::TempDir dir;
  const auto file = dir / "trace.txt";
  test::ScopedEnv env("TQR_LATENCY_TRACE", file);
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  for (const char* stage : {"received", "decoded", "posted", "painted"}) trace_stage(stage);

  std::istringstream lines(test::read_file(file));
  std::vector<std::string> stages;
  long long previous = before;
  std::string stage;
  long long ns = 0;
  while (lines >> stage >> ns) {
    stages.push_back(stage);
    EXPECT_GE(ns, previous) << stage;
    previous = ns;
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"received", "decoded", "posted", "painted"}));
}

}  // namespace
}  // namespace tqr::app
