#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

// The MSG_INPUT payload: one JSON object whose "event" names the kind. The
// viewer builds it, the host reads it; reading converts every field the kind
// uses (and only those) the way the host has always injected them, so an event
// that reads without an error is one the host can inject.
namespace tqr::protocol {

// Wheel amounts are clamped to this many Windows units either way (ten notches).
inline constexpr std::int64_t MAX_WHEEL_DELTA = 1200;

// A field of an event that cannot be converted: an `x` of letters, a `code`
// holding a fraction, a non-finite number. Ends the client's connection.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cursor position as fractions of the primary monitor (0 left or top, 1 right
// or bottom). Kept as sent; the injector clamps to the monitor.
struct PointerEvent {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};

// "left", "right" or "middle"; any other name is read as it is and injects
// nothing.
struct ButtonEvent {
  std::string button = "left";
  bool down = false;
  friend bool operator==(const ButtonEvent&, const ButtonEvent&) = default;
};

// Read clamped to -MAX_WHEEL_DELTA..MAX_WHEEL_DELTA.
struct WheelEvent {
  std::int64_t delta = 0;
  friend bool operator==(const WheelEvent&, const WheelEvent&) = default;
};

// A key of the named-key table, as sent (the table is matched without regard
// to case when injecting; a name outside it injects nothing).
struct KeyEvent {
  std::string key;
  bool down = false;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Any Windows virtual-key code as sent; only 1 to 254 are injected, but a held
// code outside that range is still remembered and released.
struct KeycodeEvent {
  std::int64_t code = 0;
  bool down = false;
  friend bool operator==(const KeycodeEvent&, const KeycodeEvent&) = default;
};

// Text to type; the injector types its first 512 characters.
struct TextEvent {
  std::string text;
  friend bool operator==(const TextEvent&, const TextEvent&) = default;
};

// An event without a kind, or of a kind this program does not know: does nothing.
struct OtherEvent {
  std::string kind;  // "" when "event" is absent or not a string
  friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};

using InputEvent = std::variant<PointerEvent, ButtonEvent, WheelEvent, KeyEvent, KeycodeEvent,
                                TextEvent, OtherEvent>;

// Reads an event object. Fields a kind does not use are ignored. Conversions:
// `x`, `y` as floating-point numbers (a JSON number, a boolean as 1 or 0, or a
// string holding a decimal number, blanks and a leading "+" allowed; non-finite
// values refused); `delta`, `code` as whole numbers (a fraction cut toward
// zero, a boolean as 1 or 0, a string holding a whole number; values beyond 64
// bits stop at the largest ones); `button`, `key`, `text` as text (null is "",
// other values in their JSON form); `down` is pressed for true and every
// non-zero, non-empty value. Throws InputError naming the field.
InputEvent input_event_from(const nlohmann::ordered_json& event);

// The MSG_INPUT payload. Throws MessageError(malformed_payload, MSG_INPUT,
// "input payload must be an object") for a payload that is not a UTF-8 JSON
// object, InputError for a field that cannot be converted.
InputEvent read_input_event(std::span<const unsigned char> payload);

// Compact, pure-ASCII JSON: "event" first, then the kind's fields in the order
// listed above ("down" last). An OtherEvent is {"event":kind}, or {} without one.
std::string input_event_payload(const InputEvent& event);

}  // namespace tqr::protocol
