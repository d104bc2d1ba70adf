#pragma once

// Windows-only test helper: something on the desktop for GDI capture to see.
#include <windows.h>

namespace tqr::test {

// A top-most borderless window filled with one colour, painted before the
// constructor returns. The colour belongs to the window class, so every
// window of one process has the first window's colour.
class SolidWindow {
 public:
  SolidWindow(int x, int y, int w, int h, COLORREF colour) {
    brush_ = CreateSolidBrush(colour);
    WNDCLASSW cls{};
    cls.lpfnWndProc = DefWindowProcW;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hbrBackground = brush_;
    cls.lpszClassName = L"TqrSolidWindow";
    RegisterClassW(&cls);
    window_ = CreateWindowExW(WS_EX_TOPMOST, L"TqrSolidWindow", L"", WS_POPUP | WS_VISIBLE, x, y, w,
                              h, nullptr, nullptr, cls.hInstance, nullptr);
    UpdateWindow(window_);
    pump();
  }
  ~SolidWindow() {
    DestroyWindow(window_);
    DeleteObject(brush_);
  }
  SolidWindow(const SolidWindow&) = delete;
  SolidWindow& operator=(const SolidWindow&) = delete;
  // Handles this thread's window messages for about half a second.
  static void pump() {
    for (int i = 0; i < 20; ++i) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(25);
    }
  }

 private:
  HBRUSH brush_;
  HWND window_;
};

}  // namespace tqr::test
