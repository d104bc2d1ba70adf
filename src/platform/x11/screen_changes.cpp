#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/screen.h"
#include "platform/thread_name.h"
#include "platform/x11/display.h"

namespace tqr::platform {

namespace {

class X11ScreenChanges final : public ScreenChanges {
 public:
  X11ScreenChanges(std::unique_ptr<x11::Connection> connection, Damage damage, int event_base,
                   int wake_read, int wake_write, std::function<void()> changed)
      : connection_(std::move(connection)),
        damage_(damage),
        event_base_(event_base),
        wake_read_(wake_read),
        wake_write_(wake_write),
        changed_(std::move(changed)) {
    thread_ = std::thread([this] { run(); });
  }

  ~X11ScreenChanges() override {
    const char byte = 1;
    // A full pipe already wakes the thread; nothing else can go wrong here.
    [[maybe_unused]] const auto written = ::write(wake_write_, &byte, 1);
    thread_.join();
    // Closing the connection frees its damage object on the server.
    connection_.reset();
    ::close(wake_read_);
    ::close(wake_write_);
  }

  bool watching() const override { return watching_.load(); }

 private:
  void run() {
    set_current_thread_name("TQRScreenChanges");
    Display* display = connection_->get();
    for (;;) {
      bool changed = false;
      {
        x11::SharedUse use;
        // Checked before Xlib reads: a read from a server that has gone takes
        // Xlib through its I/O error path.
        if (connection_->server_gone()) break;
        while (XPending(display)) {
          XEvent event;
          XNextEvent(display, &event);
          if (event.type == event_base_ + XDamageNotify) changed = true;
        }
        // Emptying the damage re-arms the report: the next drawing sends one
        // more event, however much is drawn before anyone grabs. The server
        // must have emptied it before the change is reported: a drawing that
        // the report prompts could otherwise reach the server first, be
        // emptied with the rest and never be reported.
        if (changed) {
          XDamageSubtract(display, damage_, None, None);
          XSync(display, False);
        }
      }
      if (changed) {
        changed_();
        // Sending the request may have read the next event off the socket into
        // the library's queue, where poll() would not see it: only a round
        // with nothing sent and nothing queued may wait on the socket.
        continue;
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (x11::poll_outside_lock(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) return;  // closing: no last call
    }
    watching_ = false;
    changed_();
  }

  std::unique_ptr<x11::Connection> connection_;
  Damage damage_;
  int event_base_;
  int wake_read_;
  int wake_write_;
  std::function<void()> changed_;
  std::atomic<bool> watching_{true};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ScreenChanges> ScreenChanges::create(std::function<void()> changed) {
  std::string error;
  auto connection = x11::Connection::open(error);
  if (!connection) return nullptr;
  int event_base = 0;
  Damage damage = 0;
  {
    x11::SharedUse use;
    Display* display = connection->get();
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base) ||
        !XDamageQueryVersion(display, &major, &minor)) {
      return nullptr;
    }
    x11::ErrorTrap trap(display);
    damage = XDamageCreate(display, connection->root(), XDamageReportNonEmpty);
    if (trap.finish() != 0 || connection->broken()) return nullptr;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return nullptr;
  return std::make_unique<X11ScreenChanges>(std::move(connection), damage, event_base, wake[0],
                                            wake[1], std::move(changed));
}

}  // namespace tqr::platform
