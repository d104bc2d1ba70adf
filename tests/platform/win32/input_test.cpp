// Windows-only: the injection calls, run under Wine, observed by a window of
// this process.
#include "platform/input.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <iterator>
#include <string>
#include <vector>

namespace tqr::platform {
namespace {

std::vector<UINT> g_messages;
std::u16string g_chars;
std::vector<WPARAM> g_keys;
// Every key message's lParam, Alt's WM_SYSKEY* ones included.
std::vector<LPARAM> g_key_params;

LRESULT CALLBACK record(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CHAR:
      g_chars.push_back(static_cast<char16_t>(w));
      break;
    case WM_KEYDOWN:
      g_keys.push_back(w);
      g_key_params.push_back(l);
      break;
    case WM_KEYUP:
      g_key_params.push_back(l);
      break;
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      // Kept from the default handling, which would open the window menu for Alt.
      g_key_params.push_back(l);
      return 0;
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
    g_key_params.clear();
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

TEST(Win32InputTest, KeysCarryTheirScanCodeAndTheExtendedFlag) {
  // What a window sees in lParam: the scan code in bits 16-23 and the extended
  // flag in bit 24. Without the flag, Left arrives as keypad 4 and Shift+Left
  // does not select while Num Lock is on.
  struct Case {
    const char* name;
    int code;
    bool extended;
  };
  const Case cases[] = {
      {"Left", VK_LEFT, true},
      {"Up", VK_UP, true},
      {"Right", VK_RIGHT, true},
      {"Down", VK_DOWN, true},
      {"Home", VK_HOME, true},
      {"End", VK_END, true},
      {"Page Up", VK_PRIOR, true},
      {"Page Down", VK_NEXT, true},
      {"Insert", VK_INSERT, true},
      {"Delete", VK_DELETE, true},
      {"right Ctrl", VK_RCONTROL, true},
      {"right Alt", VK_RMENU, true},
      {"keypad Divide", VK_DIVIDE, true},
      {"A", 'A', false},
      {"Enter", VK_RETURN, false},
      {"left Ctrl", VK_LCONTROL, false},
      {"right Shift", VK_RSHIFT, false},
  };
  InputWindow window;
  auto injector = InputInjector::create();
  for (const Case& c : cases) {
    injector->key(c.code, true);
    injector->key(c.code, false);
  }
  InputWindow::pump();
  ASSERT_EQ(g_key_params.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(c.code), MAPVK_VK_TO_VSC);
    ASSERT_NE(scan, 0u) << c.name << ": the keyboard layout has no scan code to compare with";
    for (int transition = 0; transition < 2; ++transition) {
      const LPARAM l = g_key_params[2 * i + static_cast<std::size_t>(transition)];
      EXPECT_EQ((l >> 16) & 0xFF, static_cast<LPARAM>(scan)) << c.name;
      EXPECT_EQ(((l >> 24) & 1) != 0, c.extended) << c.name;
      EXPECT_EQ(((l >> 31) & 1) != 0, transition == 1) << c.name << " press, then release";
    }
  }
}

}  // namespace
}  // namespace tqr::platform
