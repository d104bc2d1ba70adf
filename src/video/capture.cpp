#include "video/capture.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

namespace tqr::video {

namespace {

constexpr int CAPTURE_ATTEMPTS = 3;
constexpr auto CAPTURE_RETRY_DELAY = std::chrono::milliseconds(50);
// The record of a system that has no screen to ask.
constexpr ScreenSize NO_SCREEN_SIZE{1920, 1080};

}  // namespace

ScreenSize desktop_size() {
  if (auto size = platform::primary_screen_size()) return *size;
  auto capturer = platform::ScreenCapturer::create();
  const platform::BgraImage image = capturer->grab();
  return {image.width, image.height};
}

platform::MonitorRect primary_monitor() {
  if (auto area = platform::primary_monitor_rect()) return *area;
  const ScreenSize size = desktop_size();
  return {0, 0, size.width, size.height, true};
}

std::vector<MonitorRecord> order_monitors(const std::vector<platform::MonitorRect>& found,
                                          ScreenSize fallback) {
  std::vector<MonitorRecord> records;
  for (const auto& m : found) records.push_back({0, m.x, m.y, m.width, m.height, m.primary});
  if (records.empty()) records.push_back({0, 0, 0, fallback.width, fallback.height, true});
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::tuple(!a.primary, a.x, a.y) < std::tuple(!b.primary, b.x, b.y);
  });
  for (std::size_t i = 0; i < records.size(); ++i) records[i].index = static_cast<int>(i);
  return records;
}

std::vector<MonitorRecord> list_monitors() {
  const platform::MonitorEnumeration found = platform::enumerate_monitors();
  if (!found.error.empty()) spdlog::debug("Could not enumerate monitors: {}", found.error);
  ScreenSize fallback = NO_SCREEN_SIZE;
  if (found.monitors.empty()) {
    try {
      fallback = desktop_size();
    } catch (const CaptureSystemError&) {
    }
  }
  return order_monitors(found.monitors, fallback);
}

JpegCapture::JpegCapture() : JpegCapture(platform::ScreenCapturer::create()) {}

JpegCapture::JpegCapture(std::unique_ptr<platform::ScreenCapturer> capturer)
    : capturer_(std::move(capturer)) {}

JpegFrame JpegCapture::capture_jpeg(int max_width, int quality) {
  std::optional<platform::BgraImage> image;
  std::optional<CaptureSystemError> last_error;
  for (int attempt = 0; attempt < CAPTURE_ATTEMPTS && !image; ++attempt) {
    try {
      image = capturer_->grab();
    } catch (const CaptureSystemError&) {
      try {
        image = capturer_->grab_fallback();
      } catch (const CaptureSystemError& e) {
        last_error = e;
        if (attempt + 1 < CAPTURE_ATTEMPTS) std::this_thread::sleep_for(CAPTURE_RETRY_DELAY);
      }
    }
  }
  if (!image) {
    if (last_error) throw *last_error;
    throw CaptureSystemError("Desktop capture failed");
  }
  JpegFrame frame;
  frame.width = image->width;
  frame.height = image->height;
  encoder_.encode(*image, max_width, quality, frame.jpeg);
  return frame;
}

JpegFrame capture_jpeg(int max_width, int quality) {
  JpegCapture capture;
  return capture.capture_jpeg(max_width, quality);
}

}  // namespace tqr::video
