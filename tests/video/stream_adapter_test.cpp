/*
 * Feeds send times to the JPEG stream adapter and checks how its frame rate, width and quality
 * step down under congestion and recover, together with the log line of each change. The state
 * lives in the adapter, so the order of the on_frame_sent calls matters: slow sends step it down,
 * and an unbroken run of fast ones steps it up. The last test drives the capture warning limiter
 * with made-up times instead of waiting.
 */
#include "video/stream_adapter.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace tqr::video {
namespace {

using State = std::tuple<int, int, int>;  // fps, width, quality

State state(const JpegStreamAdapter& a) {
  return {a.active_fps(), a.active_width(), a.active_quality()};
}

constexpr double SLOW = 1.0;  // a send of one second is congested at any rate
// Below the lowest congestion threshold, 0.04 s, so it counts as uncongested at whatever rate is
// active.
constexpr double FAST = 0.001;

// Sends congested frames until nothing changes any more; returns every state
// reached, checking the log line of each change.
std::vector<State> step_down_fully(JpegStreamAdapter& a) {
  std::vector<State> states;
  // Runs all 100 sends, though the longest way down here takes 14. The rest check that the bottom
  // state holds and logs nothing.
  for (int i = 0; i < 100; ++i) {
    const State before = state(a);
    const auto line = a.on_frame_sent(SLOW);
    if (state(a) == before) {
      EXPECT_FALSE(line);
      continue;
    }
    states.push_back(state(a));
    EXPECT_EQ(line, "Stream adapted for connection pressure: " + std::to_string(a.active_fps()) +
                        "fps " + std::to_string(a.active_width()) + "p q" +
                        std::to_string(a.active_quality()));
  }
  return states;
}

TEST(JpegStreamAdapterTest, WorkedExampleStepsDownAndBackUpInTheirOrders) {
  JpegStreamAdapter a({12, 1920, 82});
  EXPECT_EQ(state(a), State(12, 1920, 82));
  // Width goes first, by 160, then quality by 4, then the rate by 2. The last step of the latter
  // two is cut to the floor: 62 gives 60, not 58, and 6 gives 5, not 4.
  const std::vector<State> down{{12, 1760, 82}, {12, 1600, 82}, {12, 1440, 82}, {12, 1280, 82},
                                {12, 1280, 78}, {12, 1280, 74}, {12, 1280, 70}, {12, 1280, 66},
                                {12, 1280, 62}, {12, 1280, 60}, {10, 1280, 60}, {8, 1280, 60},
                                {6, 1280, 60},  {5, 1280, 60}};
  EXPECT_EQ(step_down_fully(a), down);

  // Each change up needs exactly max(40, 8 x fps) uncongested frames in a row.
  std::vector<State> up;
  // The way up takes 22 changes, and the next full run changes nothing and breaks out. The bound
  // of 40 ends the loop if recovery never settles.
  for (int change = 0; change < 40; ++change) {
    // Read before the run, because a change of rate alters the next one: 40 frames at 5 fps, 48 at
    // 6, 96 at 12.
    const int needed = std::max(40, 8 * a.active_fps());
    const State before = state(a);
    for (int i = 1; i < needed; ++i) {
      ASSERT_FALSE(a.on_frame_sent(FAST));
      ASSERT_EQ(state(a), before);
      ASSERT_EQ(a.stable_count(), i);
    }
    const auto line = a.on_frame_sent(FAST);
    EXPECT_EQ(a.stable_count(), 0);
    if (state(a) == before) {
      EXPECT_FALSE(line);  // everything at its target: nothing to recover
      break;
    }
    up.push_back(state(a));
    EXPECT_EQ(line, "Stream quality recovered: " + std::to_string(a.active_fps()) + "fps " +
                        std::to_string(a.active_width()) + "p q" +
                        std::to_string(a.active_quality()));
  }
  // Recovery undoes the steps in reverse order, rate, quality, width, and more gently: the rate by
  // 1 and quality by 2.
  std::vector<State> expected_up;
  for (int fps = 6; fps <= 12; ++fps) expected_up.emplace_back(fps, 1280, 60);
  for (int q = 62; q <= 82; q += 2) expected_up.emplace_back(12, 1280, q);
  for (int w = 1440; w <= 1920; w += 160) expected_up.emplace_back(12, w, 82);
  EXPECT_EQ(up, expected_up);
}

// A target under its floor acts as the floor itself and is not raised to it: 3 fps and 640 stay
// put while quality falls to 60, and a quality of 40 stays 40 while width and rate fall.
TEST(JpegStreamAdapterTest, TargetsAtOrBelowTheirFloorsNeverStepDown) {
  JpegStreamAdapter a({3, 640, 82});
  const std::vector<State> down{{3, 640, 78}, {3, 640, 74}, {3, 640, 70},
                                {3, 640, 66}, {3, 640, 62}, {3, 640, 60}};
  EXPECT_EQ(step_down_fully(a), down);

  JpegStreamAdapter low({12, 1920, 40});  // quality below its floor
  const auto steps = step_down_fully(low);
  // Calling back() on an empty vector is undefined, so the test has to stop here.
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), State(5, 1280, 40));
}

// The threshold is the larger of 0.04 s and 0.45 / fps. At 30 fps the share would be 0.015 s, so
// the floor decides; at 1 fps it is 0.45 s.
TEST(JpegStreamAdapterTest, CongestionIsASendLongerThanItsShareOfTheInterval) {
  struct Case {
    int fps;
    double send;
    bool congested;
  };
  const Case cases[] = {
      {12, 0.040, false},  // 0.45 / 12 = 0.0375 is below the 0.04 floor
      {12, 0.041, true},  {30, 0.039, false}, {30, 0.041, true},
      {5, 0.089, false},  {5, 0.091, true},  // 0.45 / 5 = 0.09
      {1, 0.449, false},  {1, 0.451, true},
  };
  for (const Case& c : cases) {
    JpegStreamAdapter a({c.fps, 1920, 82});
    EXPECT_EQ(a.is_congested(c.send), c.congested) << c.fps << " fps, " << c.send << " s";
  }
}

TEST(JpegStreamAdapterTest, ACongestedFrameRestartsTheStableRun) {
  JpegStreamAdapter a({12, 1920, 82});
  a.on_frame_sent(SLOW);  // 1760
  // One short of the 96 frames needed at 12 fps. If the slow send did not reset the run, the next
  // fast one would already recover.
  for (int i = 0; i < 95; ++i) a.on_frame_sent(FAST);
  EXPECT_EQ(a.stable_count(), 95);
  a.on_frame_sent(SLOW);  // 1600, and the run starts over
  EXPECT_EQ(a.stable_count(), 0);
  for (int i = 0; i < 95; ++i) EXPECT_FALSE(a.on_frame_sent(FAST));
  EXPECT_EQ(a.on_frame_sent(FAST), "Stream quality recovered: 12fps 1760p q82");
}

// Pacing waits out what is left of the interval, and nothing once the send took longer: 0.2 s is
// past 1/12. The retry delay is 0.1 s at 12 fps, above the interval of about 0.083 s, and the full
// 0.5 s interval at 2 fps.
TEST(JpegStreamAdapterTest, PacingAndRetryDelaysFollowTheActiveRate) {
  JpegStreamAdapter a({12, 1920, 82});
  EXPECT_DOUBLE_EQ(a.interval(), 1.0 / 12);
  EXPECT_DOUBLE_EQ(a.retry_delay(), 0.1);
  EXPECT_DOUBLE_EQ(a.pacing_delay(0.05), 1.0 / 12 - 0.05);
  EXPECT_DOUBLE_EQ(a.pacing_delay(0.2), 0.0);
  JpegStreamAdapter slow({2, 1920, 82});
  EXPECT_DOUBLE_EQ(slow.retry_delay(), 0.5);
}

TEST(CaptureWarningLimiterTest, TwelveSecondsOfFailuresWarnThreeTimes) {
  // Far from the clock's epoch, and not: the first failure is logged either way.
  for (auto start :
       {CaptureWarningLimiter::Clock::time_point{}, CaptureWarningLimiter::Clock::now()}) {
    // A new limiter for each start, so that both runs begin with a first failure.
    CaptureWarningLimiter fresh;
    std::vector<double> warned_at;
    for (int tick = 0; tick <= 120; ++tick) {  // a retry every 0.1 s for 12 s
      const auto now = start + std::chrono::milliseconds(100 * tick);
      if (auto line = fresh.on_capture_failed(now, "no display")) {
        EXPECT_EQ(*line, "Screen capture temporarily unavailable; retrying: no display");
        warned_at.push_back(tick / 10.0);
      }
    }
    // Exact comparison works here, as 50 / 10.0 and 100 / 10.0 have no rounding error.
    EXPECT_EQ(warned_at, (std::vector<double>{0.0, 5.0, 10.0}));
  }
}

}  // namespace
}  // namespace tqr::video
