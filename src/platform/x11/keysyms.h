#pragma once

#include <X11/X.h>

// Translations that let a viewer on Windows drive an X11 desktop.
namespace tqr::platform::x11 {

// The keysym of the key a Windows virtual-key code names on a US layout (letters
// give the lower-case keysym, as the key itself is meant); NoSymbol for codes
// with no X counterpart (mouse buttons, IME keys).
KeySym keysym_for_virtual_key(int virtual_key);

// The keysym that types a Unicode character: the Latin-1 keysyms for
// U+0020..U+007E and U+00A0..U+00FF, Return/Tab/BackSpace/Escape/Delete for their
// control characters, the Unicode keysym range (0x01000000 + code point) for the
// rest; NoSymbol for other control characters and surrogates.
KeySym keysym_for_code_point(char32_t code_point);

}  // namespace tqr::platform::x11
