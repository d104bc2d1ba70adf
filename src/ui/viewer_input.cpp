/*
 * Holds the viewer's input and display rules as functions of plain values, so nearly all state
 * stays with the caller. The rectangle from fit_picture is what pointer_event later maps canvas
 * positions against, so both must refer to the same painted picture. A key is first translated by
 * windows_virtual_key; a nonzero code goes through HeldKeys, while zero leaves the key to
 * unmapped_key_text. HeldKeys remembers what is down so that it can be released when the window
 * loses the keyboard.
 */
#include "ui/viewer_input.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include "app/text.h"

namespace tqr::ui {

namespace {

// Round half to even, as the default floating-point rounding mode does.
int round_half_even(double value) {
  // 2.5 becomes 2 and 3.5 becomes 4, as long as the rounding mode is the default one.
  return static_cast<int>(std::nearbyint(value));
}

}  // namespace

PictureRect fit_picture(int image_width, int image_height, int canvas_width, int canvas_height) {
  // Sizes below 1 count as 1, which keeps the divisions below defined.
  const int cw = std::max(1, canvas_width);
  const int ch = std::max(1, canvas_height);
  const int iw = std::max(1, image_width);
  const int ih = std::max(1, image_height);
  // The tighter side decides. A 1920 x 1080 picture on a 1120 x 673 canvas gets ratio 0.583 from
  // the width and becomes 1120 x 630; the margin of 43 puts top at 21 and leaves 22 below.
  const double ratio = std::min(static_cast<double>(cw) / iw, static_cast<double>(ch) / ih);
  const int width = std::max(1, round_half_even(iw * ratio));
  const int height = std::max(1, round_half_even(ih * ratio));
  // Floor division: a picture wider than the canvas never happens here, but a
  // negative margin must still round down.
  const int left = static_cast<int>(std::floor((cw - width) / 2.0));
  const int top = static_cast<int>(std::floor((ch - height) / 2.0));
  return {left, top, left + width, top + height};
}

std::optional<protocol::PointerEvent> pointer_event(const PictureRect& rect, int x, int y,
                                                    double now, bool forced, PointerState& state) {
  // Comes before the rate limit, so a position off the picture doesn't use up the interval. The
  // default rectangle is empty and rejects every position.
  if (x < rect.left || x >= rect.right || y < rect.top || y >= rect.bottom) return std::nullopt;
  if (!forced && now - state.last_sent < POINTER_SEND_INTERVAL_SECONDS) return std::nullopt;
  // Forced events count too, so a plain movement just after a click waits the full interval.
  state.last_sent = now;
  // Fractions of the picture, from 0 to just below 1: in a rectangle from (0, 21) to (1120, 651),
  // the point (560, 336) gives 0.5 and 0.5.
  return protocol::PointerEvent{static_cast<double>(x - rect.left) / std::max(1, rect.width()),
                                static_cast<double>(y - rect.top) / std::max(1, rect.height())};
}

std::optional<std::string> remote_button(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return "left";
    case Qt::MiddleButton:
      return "middle";
    case Qt::RightButton:
      return "right";
    default:
      return std::nullopt;
  }
}

std::int64_t remote_wheel_delta(std::optional<double> delta) {
  // llround has no defined result for NaN or infinity, so those become 0. Halves round away from
  // zero: -2.5 gives -3.
  if (!delta || !std::isfinite(*delta)) return 0;
  return static_cast<std::int64_t>(std::llround(*delta));
}

int windows_virtual_key(int qt_key, Qt::KeyboardModifiers modifiers,
                        std::uint32_t native_virtual_key, bool native_is_windows) {
  // Passed on without a range check; HeldKeys::key drops codes outside its range.
  if (native_is_windows) return static_cast<int>(native_virtual_key);
  const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
  if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) return qt_key;  // 'A'..'Z' share the codes
  // The keypad's digits have codes of their own: 7 is 0x67 there and 0x37 in the top row.
  if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9)
    return keypad ? 0x60 + (qt_key - Qt::Key_0) : qt_key;
  if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F24) return 0x70 + (qt_key - Qt::Key_F1);
  // Must come before the table, which lists the same Qt keys at their main-keyboard places: an
  // asterisk is 0x6A from the keypad but '8' otherwise.
  if (keypad) {
    switch (qt_key) {
      case Qt::Key_Asterisk:
        return 0x6A;
      case Qt::Key_Plus:
        return 0x6B;
      case Qt::Key_Minus:
        return 0x6D;
      case Qt::Key_Period:
      case Qt::Key_Comma:
        return 0x6E;
      case Qt::Key_Slash:
        return 0x6F;
      default:
        break;  // navigation keys of the keypad are the ordinary ones
    }
  }
  // Named keys, then the punctuation of a US keyboard in both shift states
  // (Qt names the shifted character, Windows the key under it).
  static const std::unordered_map<int, int> table = {
      {Qt::Key_Backspace, 0x08},  {Qt::Key_Tab, 0x09},         {Qt::Key_Backtab, 0x09},
      {Qt::Key_Clear, 0x0C},      {Qt::Key_Return, 0x0D},      {Qt::Key_Enter, 0x0D},
      {Qt::Key_Shift, 0x10},      {Qt::Key_Control, 0x11},     {Qt::Key_Alt, 0x12},
      {Qt::Key_AltGr, 0x12},      {Qt::Key_Pause, 0x13},       {Qt::Key_CapsLock, 0x14},
      {Qt::Key_Escape, 0x1B},     {Qt::Key_Space, 0x20},       {Qt::Key_PageUp, 0x21},
      {Qt::Key_PageDown, 0x22},   {Qt::Key_End, 0x23},         {Qt::Key_Home, 0x24},
      {Qt::Key_Left, 0x25},       {Qt::Key_Up, 0x26},          {Qt::Key_Right, 0x27},
      {Qt::Key_Down, 0x28},       {Qt::Key_Print, 0x2C},       {Qt::Key_Insert, 0x2D},
      {Qt::Key_Delete, 0x2E},     {Qt::Key_Meta, 0x5B},        {Qt::Key_Super_L, 0x5B},
      {Qt::Key_Super_R, 0x5C},    {Qt::Key_Menu, 0x5D},        {Qt::Key_NumLock, 0x90},
      {Qt::Key_ScrollLock, 0x91}, {Qt::Key_Exclam, '1'},       {Qt::Key_At, '2'},
      {Qt::Key_NumberSign, '3'},  {Qt::Key_Dollar, '4'},       {Qt::Key_Percent, '5'},
      {Qt::Key_AsciiCircum, '6'}, {Qt::Key_Ampersand, '7'},    {Qt::Key_Asterisk, '8'},
      {Qt::Key_ParenLeft, '9'},   {Qt::Key_ParenRight, '0'},   {Qt::Key_Semicolon, 0xBA},
      {Qt::Key_Colon, 0xBA},      {Qt::Key_Equal, 0xBB},       {Qt::Key_Plus, 0xBB},
      {Qt::Key_Comma, 0xBC},      {Qt::Key_Less, 0xBC},        {Qt::Key_Minus, 0xBD},
      {Qt::Key_Underscore, 0xBD}, {Qt::Key_Period, 0xBE},      {Qt::Key_Greater, 0xBE},
      {Qt::Key_Slash, 0xBF},      {Qt::Key_Question, 0xBF},    {Qt::Key_QuoteLeft, 0xC0},
      {Qt::Key_AsciiTilde, 0xC0}, {Qt::Key_BracketLeft, 0xDB}, {Qt::Key_BraceLeft, 0xDB},
      {Qt::Key_Backslash, 0xDC},  {Qt::Key_Bar, 0xDC},         {Qt::Key_BracketRight, 0xDD},
      {Qt::Key_BraceRight, 0xDD}, {Qt::Key_Apostrophe, 0xDE},  {Qt::Key_QuoteDbl, 0xDE},
  };
  const auto found = table.find(qt_key);
  return found == table.end() ? 0 : found->second;
}

std::optional<protocol::TextEvent> unmapped_key_text(bool down, const std::string& text) {
  if (!down || text.empty()) return std::nullopt;
  // The bytes are read as unsigned: where char is signed, the UTF-8 bytes of "é" would be negative
  // and be taken for control characters.
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  return protocol::TextEvent{text};
}

std::optional<protocol::KeycodeEvent> HeldKeys::key(int code, bool down, bool auto_repeat) {
  if (code < 1 || code > 254) return std::nullopt;
  // A repeat comes as release and press on some systems; the key stays down.
  if (!down && auto_repeat) return std::nullopt;
  // A repeated press leaves the set as it is but still yields an event, and so does a release of a
  // code that isn't held.
  if (down)
    held_.insert(code);
  else
    held_.erase(code);
  return protocol::KeycodeEvent{code, down};
}

std::vector<protocol::KeycodeEvent> HeldKeys::release_all() {
  std::vector<protocol::KeycodeEvent> releases;
  for (int code : held_) releases.push_back({code, false});
  // Makes a second call return nothing, so focus loss followed by hiding sends each release once.
  held_.clear();
  return releases;
}

const std::vector<KeyCombination>& key_combinations() {
  static const std::vector<KeyCombination> combinations = {
      {"Ctrl+Alt+Del", {0x11, 0x12, 0x2E}},
      {"Ctrl+Shift+Esc", {0x11, 0x10, 0x1B}},
      {"Alt+Tab", {0x12, 0x09}},
      {"Alt+F4", {0x12, 0x73}},
      {"Windows key", {0x5B}},
      {"Windows+L", {0x5B, 0x4C}},
      {"Print Screen", {0x2C}},
  };
  return combinations;
}

// Alt+Tab, {0x12, 0x09}, becomes 0x12 down, 0x09 down, 0x09 up, 0x12 up. Each press has its
// release here, so HeldKeys needn't know of them.
std::vector<protocol::KeycodeEvent> combination_events(const std::vector<int>& codes) {
  std::vector<protocol::KeycodeEvent> events;
  for (const int code : codes) events.push_back({code, true});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) events.push_back({*it, false});
  return events;
}

std::string viewer_status_text(const viewer::SessionState& state, const std::string& text) {
  // In other states a recorded failure is not shown.
  if (state.kind != viewer::SessionState::Kind::waiting || state.last_failure.empty()) return text;
  return text + "\nLast attempt: " + state.last_failure;
}

LatencyGrade latency_grade(std::optional<double> milliseconds) {
  if (!milliseconds) return {"ping --", "#6b7c8c", "#edf1f5"};
  // The grade reads the measured value; only the text is rounded.
  const std::string text = "ping " + std::to_string(std::llround(*milliseconds)) + " ms";
  // Both limits belong to the worse grade: 60 is fair and 150 poor. 59.6 reads "ping 60 ms" but
  // still counts as good.
  if (*milliseconds < LATENCY_GOOD_MS) return {text, "#1b6b4f", "#eaf8ef"};
  if (*milliseconds < LATENCY_FAIR_MS) return {text, "#8a6206", "#fdf3d6"};
  return {text, "#be3a28", "#fbe9e6"};
}

int queue_files(const std::vector<std::filesystem::path>& paths,
                const std::function<void(const std::filesystem::path&)>& send,
                const std::function<void(const std::string&)>& failed) {
  int count = 0;
  for (const auto& path : paths) {
    std::error_code error;
    // With the error code, a path that can't be examined is skipped silently instead of throwing.
    if (!std::filesystem::is_regular_file(path, error)) continue;
    try {
      send(path);
      // Reached only when send returned, so refused files are not counted.
      ++count;
    } catch (const std::exception& e) {
      failed("Could not queue " + app::path_to_utf8(path) + ":\n" + e.what());
    }
  }
  return count;
}

std::string queued_files_text(int count) {
  return std::to_string(count) + " file(s) queued securely";
}

}  // namespace tqr::ui
