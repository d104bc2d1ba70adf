#include "protocol/input_event.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "protocol/json_payload.h"
#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "protocol/payload_json.h"
#include "protocol/text.h"

namespace tqr::protocol {

namespace {

using Json = nlohmann::ordered_json;

const Json* field(const Json& event, const char* name) {
  const auto it = event.find(name);
  return it == event.end() ? nullptr : &*it;
}

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void fail(const char* name, const char* what) {
  throw InputError(std::string("input field \"") + name + "\" " + what);
}

double as_number(const Json& event, const char* name) {
  const Json* value = field(event, name);
  if (!value) return 0;
  double result = 0;
  if (value->is_number()) {
    result = value->get<double>();
  } else if (value->is_boolean()) {
    result = value->get<bool>() ? 1 : 0;
  } else if (value->is_string()) {
    std::string_view text = trimmed(value->get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      fail(name, "is not a number");
    }
  } else {
    fail(name, "is not a number");
  }
  if (!std::isfinite(result)) fail(name, "is not a finite number");
  return result;
}

std::int64_t saturate(double value) {
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);  // cut toward zero
}

std::int64_t as_integer(const Json& event, const char* name) {
  const Json* value = field(event, name);
  if (!value) return 0;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) return saturate(value->get<double>());
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (!value->is_string()) fail(name, "is not a whole number");
  // Digits beyond 64 bits stop at the largest value of that sign.
  const auto number = read_whole_number(trimmed(value->get_ref<const std::string&>()));
  if (!number) fail(name, "is not a whole number");
  return number->value;
}

std::string as_text(const Json& event, const char* name, const char* when_absent) {
  return detail::loose_text(event, name).value_or(when_absent);
}

bool is_down(const Json& event) {
  const Json* value = field(event, "down");
  if (!value) return false;
  switch (value->type()) {
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value->get<double>() != 0;
    case Json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value->empty();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

InputEvent input_event_from(const Json& event) {
  const Json* kind_value = field(event, "event");
  const std::string kind =
      kind_value && kind_value->is_string() ? kind_value->get<std::string>() : std::string();
  if (kind == "pointer") {
    PointerEvent pointer;
    pointer.x = as_number(event, "x");
    pointer.y = as_number(event, "y");
    return pointer;
  }
  if (kind == "button") return ButtonEvent{as_text(event, "button", "left"), is_down(event)};
  if (kind == "wheel") {
    return WheelEvent{std::clamp(as_integer(event, "delta"), -MAX_WHEEL_DELTA, MAX_WHEEL_DELTA)};
  }
  if (kind == "key") return KeyEvent{as_text(event, "key", ""), is_down(event)};
  if (kind == "keycode") return KeycodeEvent{as_integer(event, "code"), is_down(event)};
  if (kind == "text") return TextEvent{as_text(event, "text", "")};
  return OtherEvent{kind};
}

InputEvent read_input_event(std::span<const unsigned char> payload) {
  Json event;
  try {
    event = detail::payload_json(payload);
  } catch (const JsonPayloadError& e) {
    if (e.kind() != JsonPayloadError::Kind::not_json) throw;
    event = nullptr;
  }
  if (!event.is_object()) {
    throw MessageError(MessageErrorKind::malformed_payload, MSG_INPUT,
                       "input payload must be an object");
  }
  return input_event_from(event);
}

std::string input_event_payload(const InputEvent& event) {
  Json j = Json::object();
  std::visit(
      [&j](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PointerEvent>) {
          j["event"] = "pointer";
          j["x"] = e.x;
          j["y"] = e.y;
        } else if constexpr (std::is_same_v<T, ButtonEvent>) {
          j["event"] = "button";
          j["button"] = e.button;
          j["down"] = e.down;
        } else if constexpr (std::is_same_v<T, WheelEvent>) {
          j["event"] = "wheel";
          j["delta"] = e.delta;
        } else if constexpr (std::is_same_v<T, KeyEvent>) {
          j["event"] = "key";
          j["key"] = e.key;
          j["down"] = e.down;
        } else if constexpr (std::is_same_v<T, KeycodeEvent>) {
          j["event"] = "keycode";
          j["code"] = e.code;
          j["down"] = e.down;
        } else if constexpr (std::is_same_v<T, TextEvent>) {
          j["event"] = "text";
          j["text"] = e.text;
        } else {
          if (!e.kind.empty()) j["event"] = e.kind;
        }
      },
      event);
  return detail::compact_json(j);
}

}  // namespace tqr::protocol
