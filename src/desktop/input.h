#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input.h"

// Input events of MSG_INPUT: their conversion, the held-input bookkeeping and
// their injection through the platform's injector.
namespace tqr::desktop {

inline constexpr int MAX_WHEEL_DELTA = 1200;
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

// A field of an event that cannot be converted (an `x` of letters, a `code`
// holding a fraction, a non-finite number). It ends the client's connection.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// Records the effect of one event (a JSON object) on the held set: a press of
// a key, key code or button adds its pair, any other value of `down` removes
// it. Other kinds change nothing. Throws InputError for an unconvertible code.
void remember_held(HeldInputSet& held, const nlohmann::json& event);

// The events that release everything in the set, in release order. The set
// itself is left as it is.
std::vector<nlohmann::json> release_events(const HeldInputSet& held);

// The cursor position on a width x height primary monitor for fractions x and
// y: x x (width - 1) to the nearest integer (halves to the even one), clamped
// to the monitor.
std::pair<int, int> map_pointer(double x, double y, int width, int height);

// The virtual-key code of a name from VK_CODES, compared without regard to case.
std::optional<int> virtual_key_for(std::string_view name);

// Injects decoded input events through an injector.
// Thread rule: dispatch blocks while the system takes the event; the host runs
// it on a worker thread, one event at a time per client. The object holds no
// state of its own and may be shared by several clients.
class WindowsInput {
 public:
  explicit WindowsInput(platform::InputInjector& injector) : injector_(injector) {}

  // Injects one event (a JSON object; anything else does nothing). Throws
  // InputError when a field cannot be converted; an unknown kind, button, key
  // name or a code outside 1 to 254 is ignored.
  void dispatch(const nlohmann::json& event);

  void pointer(double x, double y);
  void button(std::string_view name, bool down);
  void wheel(long long delta);  // clamped by dispatch
  void virtual_key(std::string_view name, bool down);
  void virtual_key_code(long long code, bool down);
  // Types the first 512 characters, each UTF-16 unit pressed and released.
  void text(std::string_view value);

 private:
  platform::InputInjector& injector_;
};

}  // namespace tqr::desktop
