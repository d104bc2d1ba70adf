#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The primary monitor: its size, the list of attached monitors and grabs of its
// pixels. Sizes and coordinates are physical pixels (the process is declared
// DPI-aware at start on Windows).
namespace tqr::platform {

struct ScreenSize {
  int width = 0;
  int height = 0;
  bool operator==(const ScreenSize&) const = default;
};

// One attached monitor as the system reports it, in enumeration order.
struct MonitorRect {
  int x = 0;  // top-left corner on the virtual desktop; may be negative
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  bool operator==(const MonitorRect&) const = default;
};

struct MonitorEnumeration {
  std::vector<MonitorRect> monitors;  // the records found, even when the enumeration failed
  std::string error;                  // why the enumeration failed; empty when it did not
};

// A capture that failed because of the system (no display, a refused GDI call,
// a lost X connection). Streams retry these; any other exception from a capture
// is a fault that ends the stream.
class CaptureSystemError : public std::system_error {
 public:
  explicit CaptureSystemError(const std::string& text, std::error_code code = {})
      : std::system_error(code, text),
        message_(code
                     ? text + " (" + code.message() + ", code " + std::to_string(code.value()) + ")"
                     : text) {}
  // The text alone, or with the system's reason and error code when there is one.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Pixels of one grab: rows top-down, 4 bytes per pixel in the order blue,
// green, red, unused. `stride` is the distance between rows in bytes.
struct BgraImage {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
};

// Size of the primary monitor; nullopt when no display can be asked.
// Windows: GetSystemMetrics(SM_CXSCREEN / SM_CYSCREEN). X11: the XRandR monitor
// marked primary, else the whole screen of the display named by DISPLAY.
std::optional<ScreenSize> primary_screen_size();

// Rectangle of the primary monitor on the virtual desktop; nullopt when no
// display can be asked. Windows: (0, 0) and GetSystemMetrics(SM_CXSCREEN /
// SM_CYSCREEN), the primary monitor being the origin of the virtual desktop.
// X11: the XRandR monitor marked primary, else the whole screen.
std::optional<MonitorRect> primary_monitor_rect();

// The attached monitors in the system's order. Windows: EnumDisplayMonitors with
// GetMonitorInfoW (monitors whose info fails are skipped). X11: XRRGetMonitors.
MonitorEnumeration enumerate_monitors();

// The mouse pointer as it is drawn over the screen: its picture in 32-bit
// premultiplied ARGB (alpha in the top byte), rows top-down, and where its
// top-left corner is, relative to the primary monitor's (may lie outside it).
// `serial` changes when the pointer's shape does.
struct PointerImage {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::uint64_t serial = 0;
  std::vector<std::uint32_t> argb;
  bool operator==(const PointerImage&) const = default;
};

// Grabs of the primary monitor, reusing its buffers and, on X11, its display
// connection and shared-memory segment from one grab to the next.
// Not thread-safe: use one object from one thread at a time (it may move
// between worker threads). Several objects may grab at once.
class ScreenCapturer {
 public:
  static std::unique_ptr<ScreenCapturer> create();
  virtual ~ScreenCapturer() = default;

  // The first method: GDI on Windows, an XShm grab on X11. The returned pixels
  // stay valid until the next grab or the object's destruction.
  // Throws CaptureSystemError when the system refuses.
  virtual BgraImage grab() = 0;
  // A second, independent method tried when the first one failed: the GDI
  // routine again with fresh objects on Windows, a plain XGetImage over a fresh
  // connection on X11, `capture_windows_gdi` elsewhere.
  virtual BgraImage grab_fallback() = 0;
  // The pointer over the primary monitor, for a stream that draws it into its
  // grabs itself (the grabs leave it out). X11: XFixes, over the grab's
  // connection. nullopt where the system cannot say, or has no pointer.
  virtual std::optional<PointerImage> pointer() { return std::nullopt; }
};

// Tells when pixels of the screen change, so that a stream grabs a change as it
// happens instead of on its next tick, and grabs nothing while the screen is
// still. X11: the DAMAGE extension on the root window, watched by a thread of
// its own over a connection of its own. Elsewhere, and on a display without
// DAMAGE, create() returns nullptr and streams keep grabbing on their ticks.
class ScreenChanges {
 public:
  // `changed` runs on the watching thread after each change and must not
  // block. When the watch ends on its own (the display went away), `changed`
  // runs once more and watching() turns false: the stream must then go back to
  // grabbing on its ticks.
  static std::unique_ptr<ScreenChanges> create(std::function<void()> changed);
  // Once it returns, `changed` is not called again.
  virtual ~ScreenChanges() = default;
  virtual bool watching() const = 0;
};

// The GDI capture routine of the primary monitor into `buffer` (resized to
// width * height * 4; rows top-down, blue, green, red, unused). Every GDI object
// is released whether the capture succeeds or not. Throws CaptureSystemError:
// "Windows BitBlt screen capture failed" (with the system error code),
// "Windows GetDIBits returned {lines} of {height} lines", and on other systems
// "Windows GDI capture is unavailable".
BgraImage capture_windows_gdi(std::vector<std::uint8_t>& buffer);

}  // namespace tqr::platform
