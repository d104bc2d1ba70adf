#include "platform/x11/display.h"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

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

}  // namespace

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
  Display* display = XOpenDisplay(name.c_str());
  if (!display) {
    error = "Cannot open X display " + name;
    return nullptr;
  }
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

Connection::~Connection() {
  if (!broken_) XCloseDisplay(display_);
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
  const int screen = DefaultScreen(display);
  const MonitorRect whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen),
                          true};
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
