#include "video/h264_rate_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tqr::video {
namespace {

using Clock = H264RateControl::Clock;

const std::vector<std::int64_t> LADDER{6'000'000, 4'000'000, 3'000'000, 2'000'000, 1'000'000};

TEST(H264RateControl, DropsOnlyNonKeyUnitsAboveTheBacklogLimit) {
  const struct {
    bool key;
    std::size_t backlog;
    bool sent;
  } cases[] = {
      {false, 0, true},
      {false, STREAM_BACKLOG_LIMIT, true},
      {false, STREAM_BACKLOG_LIMIT + 1, false},
      {true, STREAM_BACKLOG_LIMIT + 1, true},
      {true, 64u << 20, true},
  };
  for (const auto& c : cases) {
    H264RateControl rate(LADDER);
    EXPECT_EQ(rate.admit(c.key, c.backlog), c.sent) << c.key << " " << c.backlog;
  }
}

// One review of a script: the units of the window, then the review at `at`
// seconds after the first encoder started.
struct Window {
  double at;
  int sent;
  int dropped;
  RateStep step;
  std::size_t rung;  // after the review
};

TEST(H264RateControl, StepsAlongTheLadderByTheDropRateAndLossFreeTime) {
  const struct {
    const char* what;
    std::vector<Window> windows;
  } cases[] = {
      {"more than 4 % dropped steps down", {{4.0, 20, 1, RateStep::down, 1}}},
      {"exactly 4 % does not", {{4.0, 24, 1, RateStep::stay, 0}}},
      {"a window younger than 4 s is not reviewed",
       {{3.9, 20, 10, RateStep::stay, 0}, {4.0, 0, 0, RateStep::down, 1}}},
      {"a window with fewer than 10 sent units is not reviewed",
       {{4.0, 9, 9, RateStep::stay, 0}, {4.5, 1, 0, RateStep::down, 1}}},
      {"each lossy window one rung further down",
       {{4.0, 10, 5, RateStep::down, 1},
        {8.0, 10, 5, RateStep::down, 2},
        {12.0, 10, 5, RateStep::down, 3},
        {16.0, 10, 5, RateStep::down, 4}}},
      {"at the bottom rung the encoder keeps running however much is dropped",
       {{4.0, 10, 5, RateStep::down, 1},
        {8.0, 10, 5, RateStep::down, 2},
        {12.0, 10, 5, RateStep::down, 3},
        {16.0, 10, 5, RateStep::down, 4},
        {20.0, 10, 90, RateStep::stay, 4},
        {24.0, 10, 90, RateStep::stay, 4},
        {28.0, 10, 90, RateStep::stay, 4}}},
      {"20 loss-free seconds after a step down earn a step up",
       {{4.0, 10, 5, RateStep::down, 1},
        {8.0, 100, 0, RateStep::stay, 1},
        {12.0, 100, 0, RateStep::stay, 1},
        {16.0, 100, 0, RateStep::stay, 1},
        {20.0, 100, 0, RateStep::stay, 1},
        {24.0, 100, 0, RateStep::up, 0}}},
      {"a window with any drop starts the loss-free time again",
       {{4.0, 10, 5, RateStep::down, 1},
        {8.0, 100, 0, RateStep::stay, 1},
        {12.0, 100, 1, RateStep::stay, 1},
        {16.0, 100, 0, RateStep::stay, 1},
        {20.0, 100, 0, RateStep::stay, 1},
        {24.0, 100, 0, RateStep::stay, 1},
        {28.0, 100, 0, RateStep::stay, 1},
        {32.0, 100, 0, RateStep::up, 0}}},
      {"the bottom rung steps up after 20 loss-free seconds too",
       {{4.0, 10, 5, RateStep::down, 1},
        {8.0, 10, 5, RateStep::down, 2},
        {12.0, 10, 5, RateStep::down, 3},
        {16.0, 10, 5, RateStep::down, 4},
        {20.0, 10, 90, RateStep::stay, 4},
        {24.0, 100, 0, RateStep::stay, 4},
        {28.0, 100, 0, RateStep::stay, 4},
        {32.0, 100, 0, RateStep::stay, 4},
        {36.0, 100, 0, RateStep::stay, 4},
        {40.0, 100, 0, RateStep::up, 3}}},
      {"at the top rung loss-free time changes nothing",
       {{4.0, 100, 0, RateStep::stay, 0},
        {20.0, 100, 0, RateStep::stay, 0},
        {40.0, 100, 0, RateStep::stay, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    auto at = [&](double seconds) {
      return start +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    H264RateControl rate(LADDER);
    rate.start_encoder(start);
    for (const Window& w : c.windows) {
      SCOPED_TRACE(w.at);
      for (int i = 0; i < w.sent; ++i) ASSERT_TRUE(rate.admit(false, 0));
      for (int i = 0; i < w.dropped; ++i) ASSERT_FALSE(rate.admit(false, STREAM_BACKLOG_LIMIT + 1));
      EXPECT_EQ(rate.review(at(w.at)), w.step);
      EXPECT_EQ(rate.rung(), w.rung);
      EXPECT_EQ(rate.bitrate(), LADDER[w.rung]);
      // The stream restarts its encoder at the new rate.
      if (w.step != RateStep::stay) rate.start_encoder(at(w.at));
    }
  }
}

TEST(H264RateControl, RefusesAnEmptyLadder) {
  EXPECT_THROW(H264RateControl({}), std::invalid_argument);
}

}  // namespace
}  // namespace tqr::video
