#pragma once

#include <chrono>
#include <optional>
#include <string>

// The adaptation of the JPEG frame stream to the connection: one object per
// running stream. Pure state, no clock of its own and no I/O: the stream loop
// feeds it each frame's send time and writes the log lines it returns.
namespace tqr::video {

// The configured targets, read once when the stream starts.
struct StreamTargets {
  int fps = 12;           // 1 to 30
  int max_width = 1920;   // 640 to 3840
  int jpeg_quality = 82;  // 35 to 90
};

// Floors of the step-down and the rules of the step-up.
inline constexpr int MIN_ADAPTIVE_WIDTH = 1280;
inline constexpr int MIN_ADAPTIVE_QUALITY = 60;
inline constexpr int MIN_ADAPTIVE_FPS = 5;
inline constexpr int WIDTH_STEP = 160;
inline constexpr int QUALITY_STEP_DOWN = 4;
inline constexpr int QUALITY_STEP_UP = 2;
inline constexpr int FPS_STEP_DOWN = 2;
inline constexpr int FPS_STEP_UP = 1;
inline constexpr int MIN_STABLE_FRAMES = 40;
inline constexpr double MIN_CONGESTION_SECONDS = 0.04;
inline constexpr double CONGESTION_SHARE = 0.45;
inline constexpr double MIN_RETRY_SECONDS = 0.1;
// An unchanged screen is sent again this often, so the client sees the stream alive.
inline constexpr double UNCHANGED_RESEND_SECONDS = 1.0;

// Thread rule: one stream's adapter is used by that stream only.
class JpegStreamAdapter {
 public:
  explicit JpegStreamAdapter(StreamTargets targets);

  int active_fps() const { return fps_; }
  int active_width() const { return width_; }
  int active_quality() const { return quality_; }
  int stable_count() const { return stable_; }
  const StreamTargets& targets() const { return targets_; }

  // Seconds between frame starts at the active frame rate.
  double interval() const { return 1.0 / fps_; }
  // Wait after a capture that failed with a system error: max(interval, 0.1 s).
  double retry_delay() const;
  // What is left of the interval after `elapsed` seconds of capture, encoding
  // and sending; 0 when nothing is left.
  double pacing_delay(double elapsed) const;

  // Whether the last picture, unchanged since, is due again `since_sent`
  // seconds after it was last sent: at most once a second. A picture that
  // is not sent counts for nothing here: neither congestion nor stability.
  static bool resend_due(double since_sent) { return since_sent >= UNCHANGED_RESEND_SECONDS; }

  // Whether a send that took `send_seconds` (lock wait included) counts as
  // congestion: longer than max(0.04 s, 0.45 x interval).
  bool is_congested(double send_seconds) const;

  // Applies one sent frame: a congested one takes one step down (width, then
  // quality, then frame rate), a run of max(40, 8 x fps) uncongested ones one
  // step up (frame rate, then quality, then width). Returns the info line to
  // log when a value changed: "Stream adapted for connection pressure: ..." or
  // "Stream quality recovered: ...".
  std::optional<std::string> on_frame_sent(double send_seconds);

 private:
  StreamTargets targets_;
  int fps_;
  int width_;
  int quality_;
  int stable_ = 0;
};

// Keeps the capture warning of a stream to one line per 5 seconds; the first
// failure is always logged.
class CaptureWarningLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds INTERVAL{5};

  // The warning "Screen capture temporarily unavailable; retrying: <error>"
  // when it is due at `now` (and notes the time), nullopt otherwise.
  std::optional<std::string> on_capture_failed(Clock::time_point now, const std::string& error);

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace tqr::video
