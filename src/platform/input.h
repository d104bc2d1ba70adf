#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/screen.h"

// Synthetic input on the interactive desktop. The parsing, clamping and mapping
// of input events live in desktop/input.h; this is only the system side.
namespace tqr::platform {

enum class MouseButton { left, right, middle };

// Whether Windows knows the key by virtual-key code `virtual_key` as an
// "extended" key, one whose scan code carries the E0 prefix: the arrows, Home,
// End, Page Up/Down, Insert and Delete, right Ctrl and Alt, numeric keypad
// Divide, the Windows and menu keys, Print Screen, Break, Num Lock and the
// browser and media keys. Such a key is injected with KEYEVENTF_EXTENDEDKEY;
// without it, the system takes it for its twin on the numeric keypad (Left
// becomes keypad 4, so Shift+Left does not select while Num Lock is on).
// Numeric keypad Enter shares its code with Enter and cannot be told apart.
bool is_extended_key(int virtual_key);

// Injects input events. The methods take values that are already checked and
// mapped; the system's answer is not examined (a refused call has no effect).
// Thread rule: an injector may be called from any thread, one call at a time
// per object (the X11 injector serialises its calls with a lock).
class InputInjector {
 public:
  // Windows: SetCursorPos, mouse_event, keybd_event, SendInput. X11: XTest over
  // its own connection to the display named by DISPLAY (opened on first use).
  // Elsewhere an injector that does nothing.
  static std::unique_ptr<InputInjector> create();
  virtual ~InputInjector() = default;

  // False when injection does nothing on this system: the event fields are
  // still converted, but nothing reaches a desktop.
  virtual bool active() const = 0;
  // Size of the primary monitor that pointer positions are mapped onto;
  // nullopt when it cannot be had (no display).
  virtual std::optional<ScreenSize> pointer_area() = 0;
  // Moves the cursor to (x, y) in pixels of the primary monitor, whose top-left
  // corner is (0, 0).
  virtual void move_pointer(int x, int y) = 0;
  virtual void button(MouseButton button, bool down) = 0;
  // Wheel movement in Windows units (120 per notch), positive away from the user.
  virtual void wheel(int delta) = 0;
  // One transition of a Windows virtual-key code, 1 to 254. On Windows with the
  // key's scan code (MapVirtualKeyW) and, for an extended key, the extended flag.
  virtual void key(int virtual_key, bool down) = 0;
  // Types text given as UTF-16 code units: on Windows each unit is one
  // SendInput call holding its press and release records.
  virtual void unicode_text(std::u16string_view units) = 0;
};

}  // namespace tqr::platform
