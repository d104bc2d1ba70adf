#include "host/h264_circuit_breaker.h"

#include <gtest/gtest.h>

namespace tqr::host {
namespace {

using Clock = H264CircuitBreaker::Clock;
using std::chrono::seconds;

TEST(H264CircuitBreaker, KeyFoldsCaseAndWhiteSpaceAndCutsAt80) {
  EXPECT_EQ(H264CircuitBreaker::key("  Quest\t 3S\n"), "quest 3s");
  EXPECT_EQ(H264CircuitBreaker::key("STRASSE"), H264CircuitBreaker::key("Straße"));
  EXPECT_EQ(H264CircuitBreaker::key(std::string(100, 'Q')), std::string(80, 'q'));
  // Cut at characters, not bytes: 81 two-byte letters keep 80 whole letters.
  std::string eighty_one;
  for (int i = 0; i < 81; ++i) eighty_one += "\xc3\xa9";
  EXPECT_EQ(H264CircuitBreaker::key(eighty_one).size(), 160u);
}

TEST(H264CircuitBreaker, ForcesUntilTheDeadlineThenForgets) {
  H264CircuitBreaker breaker;
  const auto t0 = Clock::now();
  EXPECT_EQ(breaker.forced_for("Quest", t0), 0.0);
  EXPECT_EQ(breaker.force("Quest", 300, t0), 300.0);
  EXPECT_DOUBLE_EQ(breaker.forced_for("  QUEST ", t0 + seconds(100)), 200.0);
  EXPECT_EQ(breaker.forced_for("Other", t0 + seconds(100)), 0.0);
  EXPECT_EQ(breaker.forced_for("quest", t0 + seconds(300)), 0.0);
  // The expired entry is gone: a later clock that went backwards cannot revive it.
  EXPECT_EQ(breaker.forced_for("quest", t0 + seconds(100)), 0.0);
  breaker.force("quest", 3600, t0);
  breaker.force("quest", 300, t0);
  EXPECT_DOUBLE_EQ(breaker.forced_for("quest", t0), 300.0) << "a new force replaces the deadline";
}

}  // namespace
}  // namespace tqr::host
