#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.h"

// Shared pieces of the X11 backends: connections that survive a dead server,
// and trapping of X protocol errors.
namespace tqr::platform::x11 {

// One connection to the display named by DISPLAY. Xlib's default handlers end
// the process on a protocol error or a lost server; connections made here never
// do: protocol errors are trapped (ErrorTrap) and a lost server only marks the
// connection broken.
class Connection {
 public:
  // nullptr when the display cannot be opened; `error` then says why.
  static std::unique_ptr<Connection> open(std::string& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  // True once the server has gone away; the connection must not be used again.
  bool broken() const { return broken_.load(); }
  Window root() const { return DefaultRootWindow(display_); }

 private:
  explicit Connection(Display* display);
  static void on_lost(Display* display, void* self);

  Display* display_;
  std::atomic<bool> broken_{false};
};

// The name of the display that connections open, for messages.
std::string display_name();

// Catches X protocol errors raised by requests made on this thread while the
// trap is alive. finish() waits for the server to process every request sent
// so far and returns the first error code, 0 when none.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  int finish();

 private:
  Display* display_;
  int saved_code_;
  bool saved_active_;
};

// The monitors XRandR reports, in its order; throws std::runtime_error when the
// display has no RandR 1.5.
std::vector<MonitorRect> list_randr_monitors(Display* display);

// Rectangle of the primary monitor on the root window: XRandR's monitor marked
// primary, else the whole screen.
MonitorRect primary_rect(Display* display);

}  // namespace tqr::platform::x11
