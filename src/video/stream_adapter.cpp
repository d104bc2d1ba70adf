/*
 * Lowers a stream's width, quality or frame rate while sends run slow, and raises them towards the
 * configured targets after a run of quick ones. Each reported send moves at most one value by one
 * step, and the frame rate in force also sets the pacing and the congestion limit.
 */
#include "video/stream_adapter.h"

#include <fmt/format.h>

#include <algorithm>

namespace tqr::video {

JpegStreamAdapter::JpegStreamAdapter(StreamTargets targets)
    : targets_(targets),
      fps_(targets.fps),
      width_(targets.max_width),
      quality_(targets.jpeg_quality) {}

double JpegStreamAdapter::retry_delay() const {
  return std::max(interval(), MIN_RETRY_SECONDS);
}

double JpegStreamAdapter::pacing_delay(double elapsed) const {
  return std::max(0.0, interval() - elapsed);
}

bool JpegStreamAdapter::is_congested(double send_seconds) const {
  // At 12 fps the share is 0.0375 s, so the 0.04 s floor applies; at 5 fps the limit is 0.09 s.
  return send_seconds > std::max(MIN_CONGESTION_SECONDS, CONGESTION_SHARE * interval());
}

std::optional<std::string> JpegStreamAdapter::on_frame_sent(double send_seconds) {
  const int fps = fps_;
  const int width = width_;
  const int quality = quality_;
  if (is_congested(send_seconds)) {
    // Even with all values at their floors, a slow send restarts the run.
    stable_ = 0;
    // A target already at or below its floor never steps down.
    if (width_ > MIN_ADAPTIVE_WIDTH) {
      width_ = std::max(MIN_ADAPTIVE_WIDTH, width_ - WIDTH_STEP);
    } else if (quality_ > MIN_ADAPTIVE_QUALITY) {
      quality_ = std::max(MIN_ADAPTIVE_QUALITY, quality_ - QUALITY_STEP_DOWN);
    } else if (fps_ > MIN_ADAPTIVE_FPS) {
      fps_ = std::max(MIN_ADAPTIVE_FPS, fps_ - FPS_STEP_DOWN);
    }
    if (fps != fps_ || width != width_ || quality != quality_) {
      return fmt::format("Stream adapted for connection pressure: {}fps {}p q{}", fps_, width_,
                         quality_);
    }
    return std::nullopt;
  }
  ++stable_;
  // Uses the current rate: 96 frames at 12 fps, 40 at 5 fps, about 8 s either way.
  if (stable_ < std::max(MIN_STABLE_FRAMES, 8 * fps_)) return std::nullopt;
  if (fps_ < targets_.fps) {
    fps_ = std::min(targets_.fps, fps_ + FPS_STEP_UP);
  } else if (quality_ < targets_.jpeg_quality) {
    quality_ = std::min(targets_.jpeg_quality, quality_ + QUALITY_STEP_UP);
  } else if (width_ < targets_.max_width) {
    width_ = std::min(targets_.max_width, width_ + WIDTH_STEP);
  }
  // The next step up needs another full run.
  stable_ = 0;
  if (fps != fps_ || width != width_ || quality != quality_) {
    return fmt::format("Stream quality recovered: {}fps {}p q{}", fps_, width_, quality_);
  }
  return std::nullopt;
}

std::optional<std::string> CaptureWarningLimiter::on_capture_failed(Clock::time_point now,
                                                                    const std::string& error) {
  // Suppressed failures leave last_ alone, so constant failures still log every 5 s.
  if (last_ && now - *last_ < INTERVAL) return std::nullopt;
  last_ = now;
  return "Screen capture temporarily unavailable; retrying: " + error;
}

}  // namespace tqr::video
