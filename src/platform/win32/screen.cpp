#include "platform/screen.h"

#include <windows.h>

#include <string>

namespace tqr::platform {

namespace {

// GetDIBits wants room for three colour masks after the header.
struct DibInfo {
  BITMAPINFOHEADER header;
  RGBQUAD masks[3];
};

std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<MonitorRect>*>(data);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcMonitor;
    out->push_back({r.left, r.top, r.right - r.left, r.bottom - r.top,
                    (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  }
  return TRUE;
}

// Each grab is the GDI routine with its own objects, so several grabs may run
// at once; only the pixel buffer is kept from one grab to the next.
class GdiCapturer final : public ScreenCapturer {
 public:
  BgraImage grab() override { return capture_windows_gdi(buffer_); }
  BgraImage grab_fallback() override { return capture_windows_gdi(buffer_); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::optional<ScreenSize> primary_screen_size() {
  return ScreenSize{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

std::optional<MonitorRect> primary_monitor_rect() {
  // The primary monitor's top-left corner is the origin of the virtual desktop.
  return MonitorRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), true};
}

MonitorEnumeration enumerate_monitors() {
  MonitorEnumeration result;
  if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor,
                           reinterpret_cast<LPARAM>(&result.monitors))) {
    result.error = std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                     "EnumDisplayMonitors failed")
                       .what();
  }
  return result;
}

std::unique_ptr<ScreenCapturer> ScreenCapturer::create() {
  return std::make_unique<GdiCapturer>();
}

// GDI cannot tell when the screen changes: streams grab on their ticks. (DXGI
// desktop duplication could: AcquireNextFrame waits for the next change and
// says which rectangles moved or changed.)
std::unique_ptr<ScreenChanges> ScreenChanges::create(std::function<void()>) {
  return nullptr;
}

BgraImage capture_windows_gdi(std::vector<std::uint8_t>& buffer) {
  const int w = GetSystemMetrics(SM_CXSCREEN);
  const int h = GetSystemMetrics(SM_CYSCREEN);
  if (w <= 0 || h <= 0) throw CaptureSystemError("Windows reports no primary screen");

  HDC screen = GetDC(nullptr);
  if (!screen) {
    throw CaptureSystemError("Windows GetDC failed", last_error());
  }
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = memory ? CreateCompatibleBitmap(screen, w, h) : nullptr;
  HGDIOBJ previous = bitmap ? SelectObject(memory, bitmap) : nullptr;

  // Whatever happens below, the objects go back in this order.
  struct Release {
    HDC screen;
    HDC memory;
    HBITMAP bitmap;
    HGDIOBJ previous;
    ~Release() {
      if (previous) SelectObject(memory, previous);
      if (bitmap) DeleteObject(bitmap);
      if (memory) DeleteDC(memory);
      ReleaseDC(nullptr, screen);
    }
  } release{screen, memory, bitmap, previous};

  if (!memory || !bitmap || !previous) {
    throw CaptureSystemError("Windows could not create the capture bitmap", last_error());
  }
  if (!BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY | CAPTUREBLT) &&
      !BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY)) {
    throw CaptureSystemError("Windows BitBlt screen capture failed", last_error());
  }
  DibInfo info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = w;
  info.header.biHeight = -h;  // rows top-down
  info.header.biPlanes = 1;
  info.header.biBitCount = 32;
  info.header.biCompression = BI_RGB;
  buffer.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  const int lines = GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), buffer.data(),
                              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  if (lines != h) {
    throw CaptureSystemError("Windows GetDIBits returned " + std::to_string(lines) + " of " +
                             std::to_string(h) + " lines");
  }
  return {buffer.data(), w, h, static_cast<std::size_t>(w) * 4};
}

}  // namespace tqr::platform
