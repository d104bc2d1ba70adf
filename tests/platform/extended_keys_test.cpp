// Which virtual keys are injected as extended keys: portable, so the rule is
// checked on every system; tests/platform/win32/input_test.cpp watches the
// flag arrive under Wine.
#include <gtest/gtest.h>

#include "platform/input.h"

namespace tqr::platform {
namespace {

TEST(ExtendedKeys, OnlyTheKeysWithAnE0ScanCodeAreExtended) {
  struct Case {
    const char* name;
    int code;
    bool extended;
  };
  const Case cases[] = {
      // The navigation block beside the main keys, whose scan codes the numeric
      // keypad shares without the E0 prefix.
      {"Left", 0x25, true},
      {"Up", 0x26, true},
      {"Right", 0x27, true},
      {"Down", 0x28, true},
      {"Home", 0x24, true},
      {"End", 0x23, true},
      {"Page Up", 0x21, true},
      {"Page Down", 0x22, true},
      {"Insert", 0x2D, true},
      {"Delete", 0x2E, true},
      {"right Ctrl", 0xA3, true},
      {"right Alt", 0xA5, true},
      {"keypad Divide", 0x6F, true},
      {"left Windows", 0x5B, true},
      {"right Windows", 0x5C, true},
      {"Applications", 0x5D, true},
      {"Print Screen", 0x2C, true},
      {"Break", 0x03, true},
      {"Num Lock", 0x90, true},
      {"Browser Back (first media key)", 0xA6, true},
      {"Volume Mute", 0xAD, true},
      {"Launch App2 (last media key)", 0xB7, true},
      // Their twins and neighbours stay plain.
      {"keypad 4", 0x64, false},
      {"keypad 7", 0x67, false},
      {"keypad Decimal", 0x6E, false},
      {"keypad Multiply", 0x6A, false},
      {"Enter (also keypad Enter)", 0x0D, false},
      {"left Ctrl", 0xA2, false},
      {"left Alt", 0xA4, false},
      {"right Shift", 0xA1, false},
      {"Shift", 0x10, false},
      {"Ctrl", 0x11, false},
      {"Alt", 0x12, false},
      {"Pause", 0x13, false},
      {"Backspace", 0x08, false},
      {"Space", 0x20, false},
      {"A", 0x41, false},
      {"F5", 0x74, false},
      {"Scroll Lock", 0x91, false},
      {"OEM 1 (after the media keys)", 0xBA, false},
      {"0xB8", 0xB8, false},
      {"no key", 0, false},
      {"beyond the codes", 255, false},
      {"negative", -37, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_extended_key(c.code), c.extended) << c.name;
  }
}

}  // namespace
}  // namespace tqr::platform
