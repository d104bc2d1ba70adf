#include "platform/input.h"

#include <windows.h>

namespace tqr::platform {

namespace {

// The Windows injection calls. No result is examined: a call that the system
// refuses (a secure desktop, a higher-integrity window) simply has no effect.
class WindowsInjector final : public InputInjector {
 public:
  bool active() const override { return true; }

  std::optional<ScreenSize> pointer_area() override { return primary_screen_size(); }

  void move_pointer(int x, int y) override { SetCursorPos(x, y); }

  void button(MouseButton button, bool down) override {
    DWORD flag = 0;
    switch (button) {
      case MouseButton::left:
        flag = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
        break;
      case MouseButton::right:
        flag = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
        break;
      case MouseButton::middle:
        flag = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
        break;
    }
    mouse_event(flag, 0, 0, 0, 0);
  }

  void wheel(int delta) override {
    // The wheel data is a DWORD carrying a signed amount.
    mouse_event(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(delta), 0);
  }

  void key(int virtual_key, bool down) override {
    // The scan code and the extended flag make the event the one a keyboard
    // sends; with neither, Windows takes an arrow for its numeric-keypad twin.
    DWORD flags = down ? 0 : KEYEVENTF_KEYUP;
    if (is_extended_key(virtual_key)) flags |= KEYEVENTF_EXTENDEDKEY;
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(virtual_key), MAPVK_VK_TO_VSC);
    keybd_event(static_cast<BYTE>(virtual_key), static_cast<BYTE>(scan), flags, 0);
  }

  void unicode_text(std::u16string_view units) override {
    for (char16_t unit : units) {
      INPUT records[2] = {};
      for (INPUT& record : records) {
        record.type = INPUT_KEYBOARD;
        record.ki.wVk = 0;
        record.ki.wScan = static_cast<WORD>(unit);
        record.ki.time = 0;
        record.ki.dwExtraInfo = 0;
      }
      records[0].ki.dwFlags = KEYEVENTF_UNICODE;
      records[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
      SendInput(2, records, sizeof(INPUT));
    }
  }
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::create() {
  return std::make_unique<WindowsInjector>();
}

}  // namespace tqr::platform
