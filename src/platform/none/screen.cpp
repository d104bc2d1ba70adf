#include "platform/screen.h"

namespace tqr::platform {

namespace {

// Without a windowing system there is nothing to grab: both methods fail as
// system errors, so a stream keeps retrying instead of ending the connection.
class NoCapturer final : public ScreenCapturer {
 public:
  BgraImage grab() override { throw CaptureSystemError("No screen to capture on this system"); }
  BgraImage grab_fallback() override { return capture_windows_gdi(buffer_); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::optional<ScreenSize> primary_screen_size() {
  return std::nullopt;
}

std::optional<MonitorRect> primary_monitor_rect() {
  return std::nullopt;
}

MonitorEnumeration enumerate_monitors() {
  return {};
}

std::unique_ptr<ScreenCapturer> ScreenCapturer::create() {
  return std::make_unique<NoCapturer>();
}

// Nothing here can tell when the screen changes: streams grab on their ticks.
std::unique_ptr<ScreenChanges> ScreenChanges::create(std::function<void()>) {
  return nullptr;
}

BgraImage capture_windows_gdi(std::vector<std::uint8_t>&) {
  throw CaptureSystemError("Windows GDI capture is unavailable");
}

}  // namespace tqr::platform
