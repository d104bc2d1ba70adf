// Windows-only: the injection calls, run under Wine, observed by a window of
// this process.
#include "platform/input.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace tqr::platform {
namespace {

std::vector<UINT> g_messages;
std::u16string g_chars;
std::vector<WPARAM> g_keys;

LRESULT CALLBACK record(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CHAR:
      g_chars.push_back(static_cast<char16_t>(w));
      break;
    case WM_KEYDOWN:
      g_keys.push_back(w);
      break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL:
      g_messages.push_back(message);
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, w, l);
}

class InputWindow {
 public:
  InputWindow() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = record;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    cls.lpszClassName = L"TqrInputWindow";
    RegisterClassW(&cls);
    window_ = CreateWindowExW(WS_EX_TOPMOST, L"TqrInputWindow", L"", WS_POPUP | WS_VISIBLE, 0, 0,
                              400, 300, nullptr, nullptr, cls.hInstance, nullptr);
    SetForegroundWindow(window_);
    SetFocus(window_);
    pump();
    g_messages.clear();
    g_chars.clear();
    g_keys.clear();
  }
  ~InputWindow() { DestroyWindow(window_); }
  static void pump() {
    for (int i = 0; i < 20; ++i) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      Sleep(20);
    }
  }

 private:
  HWND window_;
};

TEST(Win32InputTest, CursorMovesToThePrimaryMonitorPixel) {
  auto injector = InputInjector::create();
  EXPECT_TRUE(injector->active());
  const auto area = injector->pointer_area();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->width, GetSystemMetrics(SM_CXSCREEN));
  injector->move_pointer(123, 45);
  POINT p{};
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 123);
  EXPECT_EQ(p.y, 45);
}

TEST(Win32InputTest, UnicodeTextArrivesAsCharactersOneUnitAtATime) {
  InputWindow window;
  auto injector = InputInjector::create();
  const std::u16string units = u"Hi \u00e9\u20ac";
  injector->unicode_text(units);
  InputWindow::pump();
  EXPECT_EQ(g_chars, units);
}

TEST(Win32InputTest, KeysAndButtonsReachTheWindowUnderTheCursor) {
  InputWindow window;
  auto injector = InputInjector::create();
  injector->move_pointer(50, 50);
  injector->key('A', true);
  injector->key('A', false);
  injector->button(MouseButton::left, true);
  injector->button(MouseButton::left, false);
  injector->button(MouseButton::right, true);
  injector->button(MouseButton::right, false);
  injector->wheel(-240);
  InputWindow::pump();
  EXPECT_EQ(g_keys, (std::vector<WPARAM>{'A'}));
  EXPECT_EQ(g_messages, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN,
                                           WM_RBUTTONUP, WM_MOUSEWHEEL}));
}

}  // namespace
}  // namespace tqr::platform
