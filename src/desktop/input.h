#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input.h"
#include "protocol/input_event.h"

// Input events of MSG_INPUT (read by protocol/input_event.h): the held-input
// bookkeeping and their injection through the platform's injector.
namespace tqr::desktop {

inline constexpr std::size_t MAX_TYPED_CHARS = 512;

// The names the "key" event knows, with their Windows virtual-key codes.
inline constexpr std::array<std::pair<std::string_view, int>, 14> VK_CODES{{
    {"backspace", 8},
    {"tab", 9},
    {"enter", 13},
    {"escape", 27},
    {"space", 32},
    {"left", 37},
    {"up", 38},
    {"right", 39},
    {"down", 40},
    {"delete", 46},
    {"home", 36},
    {"end", 35},
    {"pageup", 33},
    {"pagedown", 34},
}};

// One key, key code or button a client holds down. The set orders its pairs
// as they are released: buttons, then keys, then key codes, each by the value
// written as text.
struct HeldInput {
  enum class Kind { button, key, keycode };
  Kind kind;
  std::string value;  // the name as sent, or the code in decimal digits
  auto operator<=>(const HeldInput&) const = default;
};
using HeldInputSet = std::set<HeldInput>;

// Records the effect of one event on the held set: a press of a key, key code
// or button adds its pair, a release removes it. Other kinds change nothing.
void remember_held(HeldInputSet& held, const protocol::InputEvent& event);

// The events that release everything in the set, in release order. The set
// itself is left as it is.
std::vector<protocol::InputEvent> release_events(const HeldInputSet& held);

// The cursor position on a width x height primary monitor for fractions x and
// y: x x (width - 1) to the nearest integer (halves to the even one), clamped
// to the monitor.
std::pair<int, int> map_pointer(double x, double y, int width, int height);

// The virtual-key code of a name from VK_CODES, compared without regard to case.
std::optional<int> virtual_key_for(std::string_view name);

// Injects decoded input events through whatever injector the system has (SendInput
// on Windows, XTest on X11, nothing elsewhere).
// Thread rule: inject blocks while the system takes the event; the host runs
// it on a worker thread, one event at a time per client. The object holds no
// state of its own and may be shared by several clients.
class InputDispatcher {
 public:
  explicit InputDispatcher(platform::InputInjector& injector) : injector_(injector) {}

  // Injects one event. An unknown kind, button, key name or a code outside 1
  // to 254 is ignored; the wheel amount was clamped when the event was read.
  void inject(const protocol::InputEvent& event);

  void pointer(double x, double y);
  void button(std::string_view name, bool down);
  void wheel(long long delta);
  void virtual_key(std::string_view name, bool down);
  void virtual_key_code(long long code, bool down);
  // Types the first 512 characters, each UTF-16 unit pressed and released.
  void text(std::string_view value);

 private:
  platform::InputInjector& injector_;
};

}  // namespace tqr::desktop
