#include "platform/screen.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/x11/display.h"

namespace tqr::platform {

namespace {

std::unique_ptr<x11::Connection> open_or_throw() {
  std::string error;
  auto connection = x11::Connection::open(error);
  if (!connection) throw CaptureSystemError(error);
  return connection;
}

// The grab is handed on without conversion, so only the 32-bit little-endian
// layouts with red in the third byte are taken: every depth-24 TrueColor
// server on x86 has it.
void check_layout(const XImage* image) {
  if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
      image->green_mask != 0x00ff00 || image->blue_mask != 0xff) {
    throw CaptureSystemError("The X display's pixel layout is not 32-bit BGRX");
  }
}

std::string x_error_text(const std::string& text, int x_error) {
  return x_error ? text + " (X error " + std::to_string(x_error) + ")" : text;
}

class X11Capturer final : public ScreenCapturer {
 public:
  ~X11Capturer() override {
    x11::SharedUse use;
    release_shm();
    release_plain();
  }

  BgraImage grab() override {
    x11::SharedUse use;
    release_plain();
    if (connection_ && connection_->server_gone()) {
      // The server went away: the segment cannot be detached through it.
      forget_shm();
      connection_.reset();
    }
    if (!connection_) connection_ = open_or_throw();
    Display* display = connection_->get();
    if (!XShmQueryExtension(display)) {
      throw CaptureSystemError("The X display has no shared-memory extension");
    }
    const MonitorRect area = x11::primary_rect(display);
    area_ = area;
    if (!image_ || image_->width != area.width || image_->height != area.height) {
      release_shm();
      attach_shm(area.width, area.height);
    }
    x11::ErrorTrap trap(display);
    const Bool ok = XShmGetImage(display, connection_->root(), image_, area.x, area.y, AllPlanes);
    const int error = trap.finish();
    if (connection_->broken()) throw CaptureSystemError("Lost the connection to the X display");
    if (!ok || error != 0) {
      throw CaptureSystemError(x_error_text("X shared-memory screen grab failed", error));
    }
    return {reinterpret_cast<const std::uint8_t*>(image_->data), image_->width, image_->height,
            static_cast<std::size_t>(image_->bytes_per_line)};
  }

  BgraImage grab_fallback() override {
    x11::SharedUse use;
    release_plain();
    release_shm();
    connection_.reset();
    fallback_connection_ = open_or_throw();
    Display* display = fallback_connection_->get();
    const MonitorRect area = x11::primary_rect(display);
    x11::ErrorTrap trap(display);
    plain_ = XGetImage(display, fallback_connection_->root(), area.x, area.y,
                       static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                       AllPlanes, ZPixmap);
    const int error = trap.finish();
    if (!plain_ || error != 0 || fallback_connection_->broken()) {
      release_plain();
      throw CaptureSystemError(x_error_text("X screen grab failed", error));
    }
    check_layout(plain_);
    return {reinterpret_cast<const std::uint8_t*>(plain_->data), plain_->width, plain_->height,
            static_cast<std::size_t>(plain_->bytes_per_line)};
  }

  std::optional<PointerImage> pointer() override {
    x11::SharedUse use;
    // Asked over the grab's connection, after a grab: no connection of its own.
    if (!connection_ || connection_->server_gone()) return std::nullopt;
    Display* display = connection_->get();
    int event_base = 0;
    int error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) return std::nullopt;
    x11::ErrorTrap trap(display);
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    const int error = trap.finish();
    if (!cursor) return std::nullopt;
    std::optional<PointerImage> result;
    if (error == 0 && !connection_->broken()) {
      PointerImage image;
      image.left = cursor->x - cursor->xhot - area_.x;
      image.top = cursor->y - cursor->yhot - area_.y;
      image.width = cursor->width;
      image.height = cursor->height;
      image.serial = cursor->cursor_serial;
      // Xlib hands each pixel in an unsigned long: 64 bits on 64-bit systems,
      // the ARGB value in the low 32.
      const std::size_t count = std::size_t{cursor->width} * cursor->height;
      image.argb.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        image.argb[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
      }
      result = std::move(image);
    }
    XFree(cursor);
    return result;
  }

 private:
  void attach_shm(int width, int height) {
    Display* display = connection_->get();
    const int screen = DefaultScreen(display);
    XImage* image =
        XShmCreateImage(display, DefaultVisual(display, screen),
                        static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                        &segment_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) throw CaptureSystemError("Could not create an X shared-memory image");
    image_ = image;
    check_layout(image_);
    segment_.shmid = shmget(
        IPC_PRIVATE,
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height),
        IPC_CREAT | 0600);
    if (segment_.shmid < 0) {
      const int code = errno;
      release_shm();
      throw CaptureSystemError("Could not create a shared-memory segment",
                               std::error_code(code, std::generic_category()));
    }
    void* address = shmat(segment_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      const int code = errno;
      shmctl(segment_.shmid, IPC_RMID, nullptr);
      segment_.shmid = -1;
      release_shm();
      throw CaptureSystemError("Could not map a shared-memory segment",
                               std::error_code(code, std::generic_category()));
    }
    segment_.shmaddr = image_->data = static_cast<char*>(address);
    segment_.readOnly = False;
    x11::ErrorTrap trap(display);
    XShmAttach(display, &segment_);
    const int error = trap.finish();
    // Marked for removal at once: the segment goes away with the last detach,
    // even if this process dies.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    attached_ = error == 0;
    if (!attached_) {
      release_shm();
      throw CaptureSystemError(
          x_error_text("The X server could not attach the shared-memory segment", error));
    }
  }

  void release_shm() {
    if (!image_) return;
    if (attached_ && connection_ && !connection_->broken()) {
      XShmDetach(connection_->get(), &segment_);
      XSync(connection_->get(), False);
    }
    forget_shm();
  }

  // Frees the local side of the segment without asking the server.
  void forget_shm() {
    if (!image_) return;
    if (segment_.shmaddr) shmdt(segment_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    segment_ = {};
    attached_ = false;
  }

  void release_plain() {
    if (plain_) XDestroyImage(plain_);
    plain_ = nullptr;
    fallback_connection_.reset();
  }

  std::unique_ptr<x11::Connection> connection_;
  MonitorRect area_;  // what the last grab covered
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  std::unique_ptr<x11::Connection> fallback_connection_;
  XImage* plain_ = nullptr;
};

}  // namespace

namespace {

// The screen's size and monitors are asked for by every incoming connection's
// greeting and by worker threads; they share one connection the process keeps,
// so asking costs a round trip to the server, never a new X client.
class QueryConnection {
 public:
  // Runs `ask` on the connection; nullopt (and `error`) when no display can be
  // reached. A connection whose server went away, or opened on another display
  // than DISPLAY names now, is replaced, and the question asked again once.
  template <class Ask>
  auto use(std::string& error, Ask ask) -> std::optional<decltype(ask(std::declval<Display*>()))> {
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (connection_ && (connection_->server_gone() || name_ != x11::display_name())) {
        connection_.reset();
      }
      if (!connection_) {
        name_ = x11::display_name();
        connection_ = x11::Connection::open(error);
      }
      if (!connection_) return std::nullopt;
      x11::SharedUse use;
      auto answer = ask(connection_->get());
      if (!connection_->broken()) return answer;
    }
    error = "Lost the connection to the X display";
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<x11::Connection> connection_;
  std::string name_;
};

QueryConnection& query_connection() {
  static QueryConnection* connection = new QueryConnection;  // used until the process ends
  return *connection;
}

}  // namespace

std::optional<MonitorRect> primary_monitor_rect() {
  std::string error;
  return query_connection().use(error, [](Display* display) { return x11::primary_rect(display); });
}

std::optional<ScreenSize> primary_screen_size() {
  const auto area = primary_monitor_rect();
  if (!area) return std::nullopt;
  return ScreenSize{area->width, area->height};
}

MonitorEnumeration enumerate_monitors() {
  MonitorEnumeration result;
  const auto monitors = query_connection().use(result.error, [&result](Display* display) {
    try {
      return x11::list_randr_monitors(display);
    } catch (const std::runtime_error& e) {
      result.error = e.what();
      return std::vector<MonitorRect>{};
    }
  });
  if (monitors) result.monitors = *monitors;
  return result;
}

std::unique_ptr<ScreenCapturer> ScreenCapturer::create() {
  return std::make_unique<X11Capturer>();
}

BgraImage capture_windows_gdi(std::vector<std::uint8_t>&) {
  throw CaptureSystemError("Windows GDI capture is unavailable");
}

}  // namespace tqr::platform
