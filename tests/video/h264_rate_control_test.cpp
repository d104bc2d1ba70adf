/*
 * Runs the bitrate ladder control and the capture rate control through scripted timelines and
 * checks what they decide. Time goes in as an argument, so nothing sleeps: seconds from a script
 * are added to one start point. In the ladder script start_encoder comes first, then admit feeds
 * the unit counts that review judges, and a step up or down is followed by another start_encoder.
 * In the capture script restart_window comes first, and the result of on_unit tells at which unit
 * the rate goes down.
 */
#include "video/h264_rate_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tqr::video {
namespace {

using Clock = H264RateControl::Clock;

// Rung 0 is the highest rate and rung 4 the bottom. The scripts below count on five rungs: four
// steps down must reach the bottom, where a fifth lossy window changes nothing.
const std::vector<std::int64_t> LADDER{6'000'000, 4'000'000, 3'000'000, 2'000'000, 1'000'000};

// The limit itself still passes and one more is refused, unless the unit is a key unit, which
// passes even at 64u << 20.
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
  // Counted from the first start even after restarts, so a review at 8.0 following a step at 4.0
  // closes a window of 4 s.
  double at;
  int sent;
  int dropped;
  RateStep step;
  std::size_t rung;  // after the review
};

// The drop share is taken of sent and dropped units together: 1 of 21 is about 4.8 % and steps
// down, 1 of 25 is exactly 4 % and stays. A window that is too young or too thin keeps its counts:
// 9 sent and 9 dropped by 4.0 s, with 1 more sent by 4.5 s, make the 10 needed. Loss-free time
// runs from the last window with a drop, so a single drop in the window ending at 12 s moves the
// step up from 24 s to 32 s.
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
      // A backlog of 0 is sent and one past the limit is dropped, so the two loops set the
      // window's counts exactly. ASSERT stops the case if one is miscounted, as the reviews after
      // it would mean nothing.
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

// Without a rung there is no bitrate to start from, so the constructor throws.
TEST(H264RateControl, RefusesAnEmptyLadder) {
  EXPECT_THROW(H264RateControl({}), std::invalid_argument);
}

// An encoder's output as (seconds after its first unit, units a second up to
// the next entry or the end); whether and after how many seconds the capture
// rate goes down.
TEST(H264CaptureRate, GoesDownToThirtyOnlyWhenTheEncoderFallsBehind) {
  const struct {
    const char* what;
    // The expected times fit windows of 3 s: the slow spell leaves about 80 units between 3 s and
    // 6 s, some 27 a second, well below 80 % of 60.
    std::vector<std::pair<double, double>> output;
    double end;
    std::optional<double> down_at;
  } cases[] = {
      {"keeping up at 60", {{0, 60}}, 30, std::nullopt},
      {"at 50 a second (over 80 %) it keeps up", {{0, 50}}, 30, std::nullopt},
      {"at 40 a second it does not", {{0, 40}}, 30, 3.0},
      {"a machine that gets busy later", {{0, 60}, {9, 20}}, 30, 12.0},
      {"a slow spell inside a window", {{0, 60}, {4, 10}, {7, 60}}, 30, 6.0},
      // Nothing for 4.5 s (short of the encoder's output timeout), then one unit.
      {"a stall", {{0, 60}, {3.5, 0}, {8, 60}}, 30, 8.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    H264CaptureRate capture;
    capture.restart_window();
    ASSERT_EQ(capture.fps(), H264_FAST_CAPTURE_FPS);
    std::optional<double> down_at;
    // Carried from one entry to the next, so the units of the whole script lie on one timeline.
    double t = 0;
    for (std::size_t i = 0; i < c.output.size(); ++i) {
      const double until = i + 1 < c.output.size() ? c.output[i + 1].first : c.end;
      const double rate = c.output[i].second;
      // A rate of 0 has no spacing between units, so the step jumps straight to the end of the
      // entry. In the stall, t goes from about 3.5 to 8 with no unit fed, and the unit at 8 is the
      // first that can close the window.
      for (; t<until; t += rate> 0 ? 1.0 / rate : until - t) {
        if (rate == 0) continue;
        const auto now =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
        // Keeps the time of the first signal; a later one would not overwrite it.
        if (capture.on_unit(now) && !down_at) down_at = t;
      }
    }
    EXPECT_EQ(capture.fps(), down_at ? H264_CAPTURE_FPS : H264_FAST_CAPTURE_FPS);
    // Must be an ASSERT: the comparison below dereferences both optionals.
    ASSERT_EQ(down_at.has_value(), c.down_at.has_value());
    if (down_at) {
      // A window closes on a unit, not on a timer, so at 20 units a second the signal can come up
      // to 0.05 s late.
      EXPECT_NEAR(*down_at, *c.down_at, 0.1);
    }
  }
}

TEST(H264CaptureRate, AStartOrAHoldUpIsNotJudged) {
  const auto start = Clock::now();
  auto at = [&](double seconds) {
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  H264CaptureRate capture;
  // The encoder's first unit comes 2 s after its start: the window opens there.
  capture.restart_window();
  EXPECT_FALSE(capture.on_unit(at(2.0)));
  // 180 units at 60 a second fill 3 s at full rate, so the 2 s before the first unit must not have
  // been counted.
  for (int i = 1; i <= 180; ++i) EXPECT_FALSE(capture.on_unit(at(2.0 + i / 60.0)));
  // The stream stopped reading for 4 s (a backed-up connection): a new window.
  capture.restart_window();
  // The last unit came at 5.0. The restart above keeps these 4 s out of the new window; the same
  // gap from 12.0 to 16.0 without a restart brings the rate down.
  EXPECT_FALSE(capture.on_unit(at(9.0)));
  for (int i = 1; i <= 180; ++i) EXPECT_FALSE(capture.on_unit(at(9.0 + i / 60.0)));
  EXPECT_EQ(capture.fps(), H264_FAST_CAPTURE_FPS);
  // Without a new window the same gap counts.
  EXPECT_TRUE(capture.on_unit(at(16.0)));
  // Down at 30, it stays there whatever comes.
  ASSERT_EQ(capture.fps(), H264_CAPTURE_FPS);
  // One unit in 2 s is far too slow, yet on_unit stays false because there is no lower rate to go
  // to.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(capture.on_unit(at(30.0 + i * 2.0)));
  EXPECT_EQ(capture.fps(), H264_CAPTURE_FPS);
}

}  // namespace
}  // namespace tqr::video
