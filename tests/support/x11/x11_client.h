#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tqr::test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// One input event seen by the test window.
struct SeenEvent {
  enum Kind { key_press, key_release, button_press, button_release } kind;
  unsigned button = 0;       // button events
  unsigned long keysym = 0;  // key events, with Shift applied
  char32_t character = 0;    // key events: the character typed, 0 for none
};

// A plain X client of the test's display, standing for the other programs of a
// desktop: it paints windows, receives input and reports the pointer.
class X11TestClient {
 public:
  X11TestClient();  // connects to DISPLAY
  ~X11TestClient();
  X11TestClient(const X11TestClient&) = delete;
  X11TestClient& operator=(const X11TestClient&) = delete;

  // A borderless window filled with `colour`, drawn when this returns.
  void paint(int x, int y, int width, int height, Rgb colour);
  // Makes `rgb` (rows top-down, 3 bytes per pixel, the size of the screen)
  // the root window's background.
  void set_root_picture(int width, int height, const std::vector<std::uint8_t>& rgb);
  // A window covering (x, y, width, height) that holds the keyboard focus and
  // records key and button events.
  void open_input_window(int x, int y, int width, int height);
  // Waits until at least `count` events were recorded (or `timeout_ms` passed)
  // and hands them over.
  std::vector<SeenEvent> take_events(std::size_t count, int timeout_ms = 3000);
  // Pointer position on the root window and the mask of held buttons
  // (1 left, 2 middle, 4 right).
  int pointer_x();
  int pointer_y();
  unsigned pointer_buttons();
  // Adds one RandR monitor per rectangle, in front of the server's own; the
  // first is made primary.
  struct Monitor {
    int x, y, width, height;
  };
  void set_monitors(const std::vector<Monitor>& monitors);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tqr::test
