#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// The rate rules of one client's H.264 stream: which access units are dropped
// while the connection is backed up, and when the bitrate moves along the
// ladder. Pure state, no clock of its own and no I/O: the stream hands it every
// access unit with the connection's backlog and the time, and restarts the
// encoder when it says so.
namespace tqr::video {

// Connection backlog above which non-key access units are dropped.
inline constexpr std::size_t STREAM_BACKLOG_LIMIT = 524288;
// Shortest review window of the drop rate, and the sent units it needs.
inline constexpr double BITRATE_REVIEW_SECONDS = 4.0;
inline constexpr std::uint64_t BITRATE_REVIEW_MIN_FRAMES = 10;
// Drop rate of a window above which the bitrate steps down.
inline constexpr double BITRATE_DOWN_LOSS = 0.04;
// Streaming time without a dropped unit that earns a step back up.
inline constexpr double BITRATE_UP_SECONDS = 20.0;

// What a review asks of the stream: go on with the running encoder, or restart
// it one rung down or up at the new bitrate().
enum class RateStep { stay, down, up };

// Thread rule: one stream's rate control is used by that stream only.
class H264RateControl {
 public:
  using Clock = std::chrono::steady_clock;

  // `ladder`: the rates in bit/s, highest first (h264_bitrate_ladder), not
  // empty. The stream starts at the top rung.
  explicit H264RateControl(std::vector<std::int64_t> ladder);

  const std::vector<std::int64_t>& ladder() const { return ladder_; }
  std::size_t rung() const { return rung_; }
  std::int64_t bitrate() const { return ladder_[rung_]; }

  // An encoder starts at bitrate() at `now`: a fresh review window, and the
  // loss-free time that earns a step up counts from here.
  void start_encoder(Clock::time_point now);

  // One access unit of the encoder, with the connection's backlog at that
  // moment: true to send it, false to drop it. A non-key unit is dropped while
  // the backlog is above STREAM_BACKLOG_LIMIT; a key unit is always sent. Both
  // count in the review window.
  bool admit(bool key, std::size_t backlog);

  // Looks at the review window once it is at least 4 s old and holds at least
  // 10 sent units (before that: stay):
  // - more than 4 % of its units dropped: one rung down. At the bottom rung
  //   there is no lower rate: the encoder keeps running and units keep being
  //   dropped (stay), rather than restarting it at the same rate, which would
  //   freeze the picture and send a burst of key pictures every window.
  // - the windows since the encoder started, or since the last window that
  //   dropped anything, adding up to 20 s: one rung up; at the top rung
  //   nothing happens.
  // Every review that is due starts a new window at `now`.
  RateStep review(Clock::time_point now);

 private:
  std::vector<std::int64_t> ladder_;
  std::size_t rung_ = 0;
  Clock::time_point window_start_{};
  Clock::time_point loss_free_since_{};
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace tqr::video
