#include "platform/x11/display.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/display_threads.h"

namespace tqr::platform::x11 {

namespace {

thread_local bool t_trap_active = false;
thread_local int t_trap_code = 0;

int on_protocol_error(Display*, XErrorEvent* event) {
  if (t_trap_active && t_trap_code == 0) t_trap_code = event->error_code;
  // Untrapped errors (late replies of requests nobody waits for) are dropped:
  // the default handler would end the process.
  return 0;
}

int on_io_error(Display*) {
  return 0;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// A readers-writer lock that prefers the writer (glibc's rwlock prefers readers,
// and capture threads reading in turn would keep an opening thread out for
// good), with readers that nest and writers that may come from a reader.
class DisplayLock {
 public:
  void lock_shared() {
    if (t_depth_++ > 0) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
  }

  void unlock_shared() {
    if (--t_depth_ > 0) return;
    std::lock_guard lock(mutex_);
    if (--readers_ == 0) changed_.notify_all();
  }

  // Steps out of the readers for a while, however deeply this thread nests.
  int pause() {
    const int depth = t_depth_;
    if (depth == 0) return 0;
    t_depth_ = 1;
    unlock_shared();
    return depth;
  }

  void resume(int depth) {
    if (depth == 0) return;
    lock_shared();
    t_depth_ = depth;
  }

  void lock() {
    std::unique_lock lock(mutex_);
    // A reader opening or closing a connection is between two X calls: it
    // steps out of the readers until it is done.
    if (t_depth_ > 0 && --readers_ == 0) changed_.notify_all();
    ++writers_waiting_;
    changed_.wait(lock, [this] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
  }

  void unlock() {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (t_depth_ > 0) ++readers_;
    changed_.notify_all();
  }

 private:
  static thread_local int t_depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writing_ = false;
};

thread_local int DisplayLock::t_depth_ = 0;

DisplayLock& display_lock() {
  static DisplayLock* lock = new DisplayLock;  // outlives every thread's last X call
  return *lock;
}

// Makes each extension's per-display entry while nobody else uses the display
// system: libXext creates an extension's list on its first request without a
// lock, so two threads making their first shared-memory grab at once would each
// make one.
void register_extensions(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  XShmQueryExtension(display);
  XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  XFixesQueryExtension(display, &event_base, &error_base);
  XRRQueryExtension(display, &event_base, &error_base);
  XDamageQueryExtension(display, &event_base, &error_base);
}

}  // namespace

SharedUse::SharedUse() {
  display_lock().lock_shared();
}

SharedUse::~SharedUse() {
  display_lock().unlock_shared();
}

int poll_outside_lock(pollfd* fds, unsigned long count, int timeout_ms) {
  const int depth = display_lock().pause();
  const int result = poll(fds, count, timeout_ms);
  display_lock().resume(depth);
  return result;
}

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

std::unique_ptr<Connection> Connection::open(std::string& error) {
  install_handlers();
  const std::string name = display_name();
  if (name.empty()) {
    error = "No X display (DISPLAY is not set)";
    return nullptr;
  }
  std::lock_guard alone(display_lock());
  Display* display = XOpenDisplay(name.c_str());
  if (!display) {
    error = "Cannot open X display " + name;
    return nullptr;
  }
  register_extensions(display);
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, &Connection::on_lost, this);
}

void Connection::on_lost(Display*, void* self) {
  // Called instead of exit() when the server goes away. Xlib then leaves the
  // connection's user lock held, so it is never touched again, not even to
  // close it: the few bytes it holds are given up.
  static_cast<Connection*>(self)->broken_ = true;
}

bool Connection::server_gone() {
  if (broken_) return true;
  pollfd p{ConnectionNumber(display_), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  if ((p.revents & (POLLHUP | POLLERR)) ||
      ((p.revents & POLLIN) && recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)) {
    broken_ = true;
  }
  return broken_;
}

Connection::~Connection() {
  if (broken_) return;
  std::lock_guard alone(display_lock());
  XCloseDisplay(display_);
}

ErrorTrap::ErrorTrap(Display* display)
    : display_(display), saved_code_(t_trap_code), saved_active_(t_trap_active) {
  t_trap_active = true;
  t_trap_code = 0;
}

ErrorTrap::~ErrorTrap() {
  t_trap_active = saved_active_;
  t_trap_code = saved_code_;
}

int ErrorTrap::finish() {
  XSync(display_, False);
  return t_trap_code;
}

std::vector<MonitorRect> list_randr_monitors(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    throw std::runtime_error("the X display has no RandR 1.5 monitor list");
  }
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  std::vector<MonitorRect> result;
  for (int i = 0; i < count; ++i) {
    result.push_back({info[i].x, info[i].y, info[i].width, info[i].height, info[i].primary != 0});
  }
  if (info) XRRFreeMonitors(info);
  return result;
}

MonitorRect primary_rect(Display* display) {
  // The screen size Xlib keeps from the connection's start goes stale when the
  // screen is resized; the root window's geometry is the server's answer now.
  Window root = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  const int screen = DefaultScreen(display);
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border,
                    &depth)) {
    width = static_cast<unsigned>(DisplayWidth(display, screen));
    height = static_cast<unsigned>(DisplayHeight(display, screen));
  }
  const MonitorRect whole{0, 0, static_cast<int>(width), static_cast<int>(height), true};
  try {
    for (const MonitorRect& m : list_randr_monitors(display)) {
      // A monitor reaching outside the root window cannot be grabbed whole.
      if (m.primary && m.width > 0 && m.height > 0 && m.x >= 0 && m.y >= 0 &&
          m.x + m.width <= whole.width && m.y + m.height <= whole.height) {
        return m;
      }
    }
  } catch (const std::runtime_error&) {
  }
  return whole;
}

}  // namespace tqr::platform::x11

namespace tqr::platform {

void prepare_display_threads() {
  x11::install_handlers();
}

}  // namespace tqr::platform
