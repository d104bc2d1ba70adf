#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/desktop_services.h"

namespace tqr::test {

// A desktop that exists only in memory, for host tests that are about the
// protocol rather than the desktop: no display is needed, and what the host
// did to the desktop can be read back. Input is recorded as text ("move 32 24",
// "button left down", "key 13 up", "wheel 120", "text héllo"); the clipboard
// holds one text or one picture; every capture is a picture of one colour.
// Thread-safe: the host calls it from its worker threads while the test reads.
class FakeDesktop {
 public:
  FakeDesktop(int width = 64, int height = 48);

  // Hands the host this desktop's injector, clipboard and capturers.
  host::DesktopFactory factory() const;

  std::vector<std::string> injected() const;

  // What a local program would do to the clipboard (the sequence moves on).
  void set_clipboard_text(const std::string& text);
  std::optional<std::string> clipboard_text() const;
  // The bytes the host last put on the clipboard as a picture (PNG).
  std::optional<std::vector<std::uint8_t>> clipboard_image() const;

  // The colour of every captured picture from now on (red, green, blue).
  void set_colour(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

  // Streams started from now on are told of each set_colour, as the X display
  // tells them of its changes; before, they grab on their ticks, as on Windows.
  void report_changes();
  // Screen grabs so far, by every stream.
  int grabs() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tqr::test
