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

// Pictures a second the encoder grabs while the machine keeps up with them, and
// the rate it goes back to when it does not. Grabbing twice as often halves the
// wait between a change on the screen and the grab that sees it (≈ 8 ms instead
// of ≈ 17 on average) for twice the encoder's work.
inline constexpr int H264_FAST_CAPTURE_FPS = 60;
inline constexpr int H264_CAPTURE_FPS = 30;
// The encoder keeps up when, over a window of this length from its first
// access unit on, it gives at least this share of the pictures it grabs.
inline constexpr double CAPTURE_REVIEW_SECONDS = 3.0;
inline constexpr double CAPTURE_KEEP_UP_SHARE = 0.8;

// Whether one client's encoder keeps up with the fast capture rate. Pure state
// like H264RateControl: the stream hands it every access unit the encoder
// gives (sent or dropped, the network does not count) and restarts the encoder
// at fps() when it says so. Once down at 30 the stream stays there: a machine
// that could not keep up once is likely to fall behind again.
class H264CaptureRate {
 public:
  using Clock = std::chrono::steady_clock;

  int fps() const { return fps_; }

  // Forgets the window: the next unit opens a new one. When an encoder starts
  // (its start-up is not judged), and after the stream stopped reading the
  // encoder for a while (a backed-up connection holds the encoder on its
  // pipe, which is not the machine falling behind).
  void restart_window();

  // One access unit from the encoder at `now`. True when a window of at least
  // 3 s ends with fewer than 80 % of fps() units a second: fps() is now 30
  // and the encoder must restart. At 30 it is always false.
  bool on_unit(Clock::time_point now);

 private:
  int fps_ = H264_FAST_CAPTURE_FPS;
  bool window_open_ = false;
  Clock::time_point window_start_{};
  std::uint64_t units_ = 0;
};

}  // namespace tqr::video
