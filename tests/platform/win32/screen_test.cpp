// Windows-only: the GDI capture and monitor calls, run under Wine (which gets a
// private Xvfb display from scripts/wine-run.sh).
#include "platform/screen.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "platform/win32/solid_window.h"

namespace tqr::platform {
namespace {

using test::SolidWindow;

TEST(Win32ScreenTest, GdiCaptureSeesAWindowOfTheDesktop) {
  const ScreenSize size = *primary_screen_size();
  EXPECT_EQ(size.width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(size.height, GetSystemMetrics(SM_CYSCREEN));
  // The rectangle the H.264 encoder grabs is the enumerated primary monitor's.
  const auto enumerated = enumerate_monitors().monitors;
  const auto primary = std::find_if(enumerated.begin(), enumerated.end(),
                                    [](const MonitorRect& m) { return m.primary; });
  ASSERT_NE(primary, enumerated.end());
  EXPECT_EQ(primary_monitor_rect(), *primary);
  SolidWindow red(0, 0, 200, 120, RGB(220, 20, 30));

  std::vector<std::uint8_t> buffer;
  const BgraImage image = capture_windows_gdi(buffer);
  ASSERT_EQ(image.width, size.width);
  ASSERT_EQ(image.height, size.height);
  EXPECT_EQ(image.stride, static_cast<std::size_t>(size.width) * 4);
  const std::uint8_t* p = image.data + 60 * image.stride + 100 * 4;  // (100, 60), rows top-down
  EXPECT_EQ(p[2], 220);                                              // red
  EXPECT_EQ(p[1], 20);
  EXPECT_EQ(p[0], 30);  // blue

  // The capturer's two methods are the same routine with fresh objects.
  auto capturer = ScreenCapturer::create();
  for (const BgraImage& grab : {capturer->grab(), capturer->grab_fallback()}) {
    EXPECT_EQ(grab.width, size.width);
    EXPECT_EQ(grab.data[60 * grab.stride + 100 * 4 + 2], 220);
  }
}

TEST(Win32ScreenTest, RepeatedCapturesReleaseTheirGdiObjects) {
  std::vector<std::uint8_t> buffer;
  capture_windows_gdi(buffer);
  const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  for (int i = 0; i < 30; ++i) capture_windows_gdi(buffer);
  EXPECT_LE(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before);
}

TEST(Win32ScreenTest, MonitorsAreEnumeratedWithThePrimaryFlag) {
  const MonitorEnumeration found = enumerate_monitors();
  EXPECT_TRUE(found.error.empty()) << found.error;
  ASSERT_FALSE(found.monitors.empty());
  int primaries = 0;
  for (const MonitorRect& m : found.monitors) {
    if (!m.primary) continue;
    ++primaries;
    EXPECT_EQ(m.x, 0);
    EXPECT_EQ(m.y, 0);
    EXPECT_EQ(m.width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(m.height, GetSystemMetrics(SM_CYSCREEN));
  }
  EXPECT_EQ(primaries, 1);
}

}  // namespace
}  // namespace tqr::platform
