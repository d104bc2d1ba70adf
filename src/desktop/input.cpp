/*
 * Applies decoded input events to the platform's injector and tracks which keys and buttons are
 * down. inject selects a handler by event type, and each handler translates names, fractions or
 * text into what the injector takes, dropping what it cannot map. remember_held and release_events
 * work apart from the dispatcher on a set passed in by the caller, turning presses still held into
 * matching releases.
 */
#include "desktop/input.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "app/text.h"

namespace tqr::desktop {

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

// A repeated press leaves a single pair, and a release without a press changes nothing.
void remember_held(HeldInputSet& held, const protocol::InputEvent& event) {
  HeldInput pair;
  bool down = false;
  if (const auto* key = std::get_if<protocol::KeyEvent>(&event)) {
    pair = {HeldInput::Kind::key, key->key};
    down = key->down;
  } else if (const auto* code = std::get_if<protocol::KeycodeEvent>(&event)) {
    pair = {HeldInput::Kind::keycode, std::to_string(code->code)};
    down = code->down;
  } else if (const auto* button = std::get_if<protocol::ButtonEvent>(&event)) {
    pair = {HeldInput::Kind::button, button->button};
    down = button->down;
  } else {
    return;
  }
  if (down) {
    held.insert(std::move(pair));
  } else {
    held.erase(pair);
  }
}

std::vector<protocol::InputEvent> release_events(const HeldInputSet& held) {
  std::vector<protocol::InputEvent> events;
  for (const HeldInput& pair : held) {
    switch (pair.kind) {
      case HeldInput::Kind::button:
        events.emplace_back(protocol::ButtonEvent{pair.value, false});
        break;
      case HeldInput::Kind::key:
        events.emplace_back(protocol::KeyEvent{pair.value, false});
        break;
      case HeldInput::Kind::keycode:
        // Reverses the std::to_string of remember_held, so codes recorded there convert back
        // exactly.
        events.emplace_back(protocol::KeycodeEvent{std::stoll(pair.value), false});
        break;
    }
  }
  return events;
}

std::pair<int, int> map_pointer(double x, double y, int width, int height) {
  const auto axis = [](double fraction, int size) {
    // On a width of 1920, 1.0 gives 1919, the last column, and 0.5 gives 959.5, which rounds to
    // 960.
    const double spot = std::nearbyint(std::clamp(fraction, 0.0, 1.0) * (size - 1));
    // The inner max keeps the upper bound from going below 0 when the size is 0, as std::clamp
    // requires ordered bounds.
    return std::clamp(static_cast<int>(spot), 0, std::max(0, size - 1));
  };
  return {axis(x, width), axis(y, height)};
}

void InputDispatcher::inject(const protocol::InputEvent& event) {
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, protocol::PointerEvent>) {
          pointer(e.x, e.y);
        } else if constexpr (std::is_same_v<T, protocol::ButtonEvent>) {
          button(e.button, e.down);
        } else if constexpr (std::is_same_v<T, protocol::WheelEvent>) {
          wheel(e.delta);
        } else if constexpr (std::is_same_v<T, protocol::KeyEvent>) {
          virtual_key(e.key, e.down);
        } else if constexpr (std::is_same_v<T, protocol::KeycodeEvent>) {
          virtual_key_code(e.code, e.down);
        } else if constexpr (std::is_same_v<T, protocol::TextEvent>) {
          text(e.text);
        }
      },
      event);
}

void InputDispatcher::pointer(double x, double y) {
  if (!injector_.active()) return;
  // Asked for on each event, so a changed monitor size takes effect at the next move.
  const auto area = injector_.pointer_area();
  if (!area || area->width <= 0 || area->height <= 0) return;
  const auto [px, py] = map_pointer(x, y, area->width, area->height);
  injector_.move_pointer(px, py);
}

void InputDispatcher::button(std::string_view name, bool down) {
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

void InputDispatcher::wheel(long long delta) {
  injector_.wheel(static_cast<int>(delta));
}

void InputDispatcher::virtual_key(std::string_view name, bool down) {
  if (const auto code = virtual_key_for(name)) injector_.key(*code, down);
}

void InputDispatcher::virtual_key_code(long long code, bool down) {
  // The range is checked on the wide value before the cast, so a huge code cannot wrap into a
  // valid one.
  if (code >= 1 && code <= 254) injector_.key(static_cast<int>(code), down);
}

void InputDispatcher::text(std::string_view value) {
  std::u16string units;
  std::size_t chars = 0;
  app::for_each_code_point(value, [&](UChar32 c, std::size_t, std::size_t) {
    // Returning false stops the walk. Code points are counted, not units, so 512 characters can
    // give up to 1024 units.
    if (chars++ == MAX_TYPED_CHARS) return false;
    // A negative value marks malformed UTF-8, which is typed as the replacement character.
    if (c < 0) c = 0xFFFD;
    if (U16_LENGTH(c) == 1) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      // Characters above U+FFFF need two units: U+1F600 becomes D83D followed by DE00.
      units.push_back(static_cast<char16_t>(U16_LEAD(c)));
      units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
    return true;
  });
  injector_.unicode_text(units);
}

}  // namespace tqr::desktop
