#include "video/h264_rate_control.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tqr::video {

namespace {

double seconds_between(H264RateControl::Clock::time_point from,
                       H264RateControl::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

H264RateControl::H264RateControl(std::vector<std::int64_t> ladder) : ladder_(std::move(ladder)) {
  if (ladder_.empty()) throw std::invalid_argument("the bitrate ladder is empty");
}

void H264RateControl::start_encoder(Clock::time_point now) {
  window_start_ = now;
  loss_free_since_ = now;
  sent_ = 0;
  dropped_ = 0;
}

bool H264RateControl::admit(bool key, std::size_t backlog) {
  if (!key && backlog > STREAM_BACKLOG_LIMIT) {
    ++dropped_;
    return false;
  }
  ++sent_;
  return true;
}

RateStep H264RateControl::review(Clock::time_point now) {
  if (seconds_between(window_start_, now) < BITRATE_REVIEW_SECONDS ||
      sent_ < BITRATE_REVIEW_MIN_FRAMES) {
    return RateStep::stay;
  }
  const double loss = static_cast<double>(dropped_) /
                      static_cast<double>(std::max<std::uint64_t>(1, sent_ + dropped_));
  RateStep step = RateStep::stay;
  if (loss > BITRATE_DOWN_LOSS) {
    if (rung_ + 1 < ladder_.size()) {
      ++rung_;
      step = RateStep::down;
    }
  } else if (dropped_ == 0 && rung_ > 0 &&
             seconds_between(loss_free_since_, now) >= BITRATE_UP_SECONDS) {
    --rung_;
    step = RateStep::up;
  }
  if (dropped_ > 0) loss_free_since_ = now;
  window_start_ = now;
  sent_ = 0;
  dropped_ = 0;
  return step;
}

void H264CaptureRate::restart_window() {
  window_open_ = false;
  units_ = 0;
}

bool H264CaptureRate::on_unit(Clock::time_point now) {
  if (fps_ == H264_CAPTURE_FPS) return false;
  if (!window_open_) {
    window_open_ = true;
    window_start_ = now;
    units_ = 0;
    return false;
  }
  ++units_;
  const double seconds = std::chrono::duration<double>(now - window_start_).count();
  if (seconds < CAPTURE_REVIEW_SECONDS) return false;
  if (static_cast<double>(units_) < CAPTURE_KEEP_UP_SHARE * fps_ * seconds) {
    fps_ = H264_CAPTURE_FPS;
    return true;
  }
  window_start_ = now;
  units_ = 0;
  return false;
}

}  // namespace tqr::video
