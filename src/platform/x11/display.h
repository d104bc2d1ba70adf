#pragma once

#include <X11/Xlib.h>
#include <poll.h>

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
//
// Opening and closing take the display lock alone (see SharedUse); every other
// use of a connection must hold a SharedUse. One thread at a time per
// connection, as Xlib's own locking gives no order between threads' requests.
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
  // True (and broken from then on) when the server has closed the connection,
  // seen on its socket without a word to Xlib: a request on a connection whose
  // server is gone takes Xlib through its I/O error path, which leaves the
  // display's lock in disorder. Only when nothing is waiting to be read.
  bool server_gone();
  Window root() const { return DefaultRootWindow(display_); }

 private:
  explicit Connection(Display* display);
  static void on_lost(Display* display, void* self);

  Display* display_;
  std::atomic<bool> broken_{false};
};

// Held around every use of a connection other than opening and closing it.
//
// libXext keeps, per extension, one list of displays for the whole process and
// reads its cached last-used entry without a lock; closing a display frees that
// entry. A display closed on one thread while another thread makes any extension
// request (a shared-memory grab, a fake key, a selection event) is a use after
// free that corrupts the heap, XInitThreads or not. So opening and closing wait
// until no thread is inside such a call, and a thread waiting to open or close
// goes before new users. A thread may nest SharedUse, and may open or close a
// connection while it holds one (it is between X calls then).
class SharedUse {
 public:
  SharedUse();
  ~SharedUse();
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
};

// poll() with this thread's SharedUse set aside for the wait: what a thread
// waits for (another client's answer, an injected event) may come from a thread
// of this process that needs the lock meanwhile.
int poll_outside_lock(pollfd* fds, unsigned long count, int timeout_ms);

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
// primary, else the whole screen. Asks the server, so a long-lived connection
// sees a resized screen.
MonitorRect primary_rect(Display* display);

}  // namespace tqr::platform::x11
