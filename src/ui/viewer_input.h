#pragma once

#include <QtCore/qnamespace.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/input_event.h"
#include "viewer/session_state.h"

// What a viewer window decides, without widgets: where the picture goes, which
// pointer positions and keys go to the remote computer and how, and how the
// round trip is graded. The window only feeds events in and sends what comes out.
namespace tqr::ui {

// Least time between two pointer movements sent (30 a second).
inline constexpr double POINTER_SEND_INTERVAL_SECONDS = 1.0 / 30.0;
// A round trip below this is good; below LATENCY_FAIR_MS fair; poor from there.
inline constexpr double LATENCY_GOOD_MS = 60.0;
inline constexpr double LATENCY_FAIR_MS = 150.0;

// The painted picture in canvas pixels; right and bottom are exclusive.
struct PictureRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const PictureRect&, const PictureRect&) = default;
};

// The picture of `image_width` x `image_height` scaled to fit the canvas with
// its proportions kept (up or down), sizes rounded half to even and at least 1,
// centred with the odd pixel of the margin going right and down.
PictureRect fit_picture(int image_width, int image_height, int canvas_width, int canvas_height);

// The pointer's rate limit and mapping. `last_sent` is the monotonic time in
// seconds of the last pointer movement sent.
struct PointerState {
  double last_sent = 0;
};

// The pointer event for canvas position `x`, `y`, or nothing: positions off the
// picture (or before any picture) never count, and unless `forced`, a movement
// within POINTER_SEND_INTERVAL_SECONDS of the last one sent is dropped. Records
// `now` as sent when it returns an event.
std::optional<protocol::PointerEvent> pointer_event(const PictureRect& rect, int x, int y,
                                                    double now, bool forced, PointerState& state);

// "left", "middle" or "right" for a Qt mouse button; nothing for the others.
std::optional<std::string> remote_button(Qt::MouseButton button);

// The wheel amount sent: the window system's delta as a whole number, sign and
// scale unchanged (the local scrolling-direction setting is already applied).
std::int64_t remote_wheel_delta(std::optional<double> delta);

// The Windows virtual-key code of a key event, 0 when there is none. Windows
// reports it directly (`native_virtual_key` with `native_is_windows`); other
// systems go through the Qt key, as a US keyboard places it.
int windows_virtual_key(int qt_key, Qt::KeyboardModifiers modifiers,
                        std::uint32_t native_virtual_key, bool native_is_windows);

// What a key without a virtual-key code sends (on Linux a key of a non-US
// layout: "é", "ß", "ñ", whose Qt key has no place on a US keyboard): on its
// press, the text the local layout makes of it, which the remote computer
// types as text; nothing on its release, nothing for text with control
// characters (Ctrl held) and nothing for no text at all.
std::optional<protocol::TextEvent> unmapped_key_text(bool down, const std::string& text);

// Keys pressed in a window and not released yet, so that leaving the window
// never leaves a key down on the remote computer.
class HeldKeys {
 public:
  // The event for a press or release of `code`; nothing for codes outside 1 to
  // 254 and for the release half of a key repeat (a repeat sends a further press).
  std::optional<protocol::KeycodeEvent> key(int code, bool down, bool auto_repeat = false);
  // Releases of every held code in ascending order; the set is empty after.
  std::vector<protocol::KeycodeEvent> release_all();
  const std::set<int>& held() const { return held_; }

 private:
  std::set<int> held_;
};

// The round-trip label: text, text colour, background colour.
struct LatencyGrade {
  std::string text;
  std::string color;
  std::string background;
  friend bool operator==(const LatencyGrade&, const LatencyGrade&) = default;
};
LatencyGrade latency_grade(std::optional<double> milliseconds);

// Key combinations the local system catches before a window sees them, sent
// from the viewer's "Keys" menu: the Windows virtual-key codes in the order
// they go down; they come up in the reverse order.
struct KeyCombination {
  const char* label;
  std::vector<int> codes;
};
const std::vector<KeyCombination>& key_combinations();
std::vector<protocol::KeycodeEvent> combination_events(const std::vector<int>& codes);

// The status line of a viewer window: the session's text, and while it waits
// to reconnect, why the last attempt failed ("Connection refused", "timed
// out"), so an unreachable computer says why without a look at the log.
std::string viewer_status_text(const viewer::SessionState& state, const std::string& text);

// Queuing files for the host: each path that names an existing regular file
// goes to `send` in order; one that `send` refuses is reported to `failed`
// ("Could not queue {path}:\n{message}") and the rest still go. Returns how
// many were handed over.
int queue_files(const std::vector<std::filesystem::path>& paths,
                const std::function<void(const std::filesystem::path&)>& send,
                const std::function<void(const std::string&)>& failed);

// The status line after `count` files were queued.
std::string queued_files_text(int count);

}  // namespace tqr::ui
