#include "desktop/input.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tqr::desktop {

namespace {

using nlohmann::json;

const json* field(const json& event, const char* name) {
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

// A JSON number, a boolean, or a string holding a decimal number.
double as_number(const json& event, const char* name, double fallback) {
  const json* value = field(event, name);
  if (!value) return fallback;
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

long long saturate(double value) {
  if (value >= 9.2e18) return std::numeric_limits<long long>::max();
  if (value <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(value);  // cut toward zero
}

// A JSON number (a fraction cut toward zero), a boolean, or a string holding a
// whole number. Values beyond 64 bits stop at the largest ones.
long long as_integer(const json& event, const char* name, long long fallback) {
  const json* value = field(event, name);
  if (!value) return fallback;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_float()) return saturate(value->get<double>());
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (!value->is_string()) fail(name, "is not a whole number");
  std::string_view text = trimmed(value->get_ref<const std::string&>());
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail(name, "is not a whole number");
  }
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  (void)end;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (error == std::errc::result_out_of_range || magnitude > limit) magnitude = limit;
  if (negative) {
    return magnitude == limit ? std::numeric_limits<long long>::min()
                              : -static_cast<long long>(magnitude);
  }
  return static_cast<long long>(magnitude);
}

// Strings as they are; null as empty; other values in their JSON form.
std::string as_text(const json& event, const char* name, const char* fallback) {
  const json* value = field(event, name);
  if (!value) return fallback;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_null()) return "";
  return value->dump();
}

// Pressed for true and every non-zero, non-empty value.
bool is_down(const json& event) {
  const json* value = field(event, "down");
  if (!value) return false;
  switch (value->type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return value->get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value->get<double>() != 0;
    case json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !value->empty();
    case json::value_t::discarded:
      return false;
  }
  return false;
}

std::string kind_of(const json& event) {
  const json* value = field(event, "event");
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> virtual_key_for(std::string_view name) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  for (const auto& [key, code] : VK_CODES) {
    if (key == lower) return code;
  }
  return std::nullopt;
}

void remember_held(HeldInputSet& held, const nlohmann::json& event) {
  if (!event.is_object()) return;
  const std::string kind = kind_of(event);
  HeldInput pair;
  if (kind == "key") {
    pair = {HeldInput::Kind::key, as_text(event, "key", "")};
  } else if (kind == "keycode") {
    pair = {HeldInput::Kind::keycode, std::to_string(as_integer(event, "code", 0))};
  } else if (kind == "button") {
    pair = {HeldInput::Kind::button, as_text(event, "button", "left")};
  } else {
    return;
  }
  if (is_down(event)) {
    held.insert(std::move(pair));
  } else {
    held.erase(pair);
  }
}

std::vector<nlohmann::json> release_events(const HeldInputSet& held) {
  std::vector<json> events;
  for (const HeldInput& pair : held) {
    switch (pair.kind) {
      case HeldInput::Kind::button:
        events.push_back({{"event", "button"}, {"button", pair.value}, {"down", false}});
        break;
      case HeldInput::Kind::key:
        events.push_back({{"event", "key"}, {"key", pair.value}, {"down", false}});
        break;
      case HeldInput::Kind::keycode:
        events.push_back({{"event", "keycode"}, {"code", std::stoll(pair.value)}, {"down", false}});
        break;
    }
  }
  return events;
}

std::pair<int, int> map_pointer(double x, double y, int width, int height) {
  const auto axis = [](double fraction, int size) {
    const double spot = std::nearbyint(std::clamp(fraction, 0.0, 1.0) * (size - 1));
    return std::clamp(static_cast<int>(spot), 0, std::max(0, size - 1));
  };
  return {axis(x, width), axis(y, height)};
}

void WindowsInput::dispatch(const nlohmann::json& event) {
  if (!event.is_object()) return;
  const std::string kind = kind_of(event);
  if (kind == "pointer") {
    const double x = as_number(event, "x", 0);
    const double y = as_number(event, "y", 0);
    pointer(x, y);
  } else if (kind == "button") {
    button(as_text(event, "button", "left"), is_down(event));
  } else if (kind == "wheel") {
    wheel(std::clamp<long long>(as_integer(event, "delta", 0), -MAX_WHEEL_DELTA, MAX_WHEEL_DELTA));
  } else if (kind == "key") {
    virtual_key(as_text(event, "key", ""), is_down(event));
  } else if (kind == "keycode") {
    virtual_key_code(as_integer(event, "code", 0), is_down(event));
  } else if (kind == "text") {
    text(as_text(event, "text", ""));
  }
}

void WindowsInput::pointer(double x, double y) {
  if (!injector_.active()) return;
  const auto area = injector_.pointer_area();
  if (!area || area->width <= 0 || area->height <= 0) return;
  const auto [px, py] = map_pointer(x, y, area->width, area->height);
  injector_.move_pointer(px, py);
}

void WindowsInput::button(std::string_view name, bool down) {
  platform::MouseButton which;
  if (name == "left") {
    which = platform::MouseButton::left;
  } else if (name == "right") {
    which = platform::MouseButton::right;
  } else if (name == "middle") {
    which = platform::MouseButton::middle;
  } else {
    return;
  }
  injector_.button(which, down);
}

void WindowsInput::wheel(long long delta) {
  injector_.wheel(static_cast<int>(delta));
}

void WindowsInput::virtual_key(std::string_view name, bool down) {
  if (const auto code = virtual_key_for(name)) injector_.key(*code, down);
}

void WindowsInput::virtual_key_code(long long code, bool down) {
  if (code >= 1 && code <= 254) injector_.key(static_cast<int>(code), down);
}

void WindowsInput::text(std::string_view value) {
  std::u16string units;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<int32_t>(value.size());
  int32_t i = 0;
  for (std::size_t chars = 0; i < length && chars < MAX_TYPED_CHARS; ++chars) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (U16_LENGTH(c) == 1) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(static_cast<char16_t>(U16_LEAD(c)));
      units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  injector_.unicode_text(units);
}

}  // namespace tqr::desktop
