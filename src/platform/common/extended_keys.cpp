#include "platform/input.h"

namespace tqr::platform {

bool is_extended_key(int virtual_key) {
  switch (virtual_key) {
    case 0x03:  // Break (Ctrl+Pause)
    case 0x21:  // Page Up
    case 0x22:  // Page Down
    case 0x23:  // End
    case 0x24:  // Home
    case 0x25:  // Left
    case 0x26:  // Up
    case 0x27:  // Right
    case 0x28:  // Down
    case 0x2C:  // Print Screen
    case 0x2D:  // Insert
    case 0x2E:  // Delete
    case 0x5B:  // left Windows key
    case 0x5C:  // right Windows key
    case 0x5D:  // Applications (menu) key
    case 0x6F:  // numeric keypad Divide
    case 0x90:  // Num Lock
    case 0xA3:  // right Ctrl
    case 0xA5:  // right Alt
      return true;
    default:
      // Browser, volume, media and launch keys.
      return virtual_key >= 0xA6 && virtual_key <= 0xB7;
  }
}

}  // namespace tqr::platform
