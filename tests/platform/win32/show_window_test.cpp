#include <gtest/gtest.h>
#include <windows.h>

#include "platform/single_instance.h"

namespace tqr::platform {
namespace {

TEST(ShowWindowTitled, ShowsTheTopLevelWindowWithThatTitle) {
  const wchar_t* title = L"Tqr test window 7f3a";
  HWND window = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    // Wine creates windows only with an X display; run under Xvfb to cover this.
    GTEST_SKIP() << "No display to create a window on (Wine without X): skipped";
  }
  ASSERT_FALSE(IsWindowVisible(window));

  EXPECT_FALSE(show_window_titled("Tqr test window that does not exist"));
  EXPECT_TRUE(show_window_titled("Tqr test window 7f3a"));
  EXPECT_TRUE(IsWindowVisible(window));
  DestroyWindow(window);
}

}  // namespace
}  // namespace tqr::platform
