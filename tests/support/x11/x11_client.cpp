/*
 * Puts a second X connection inside the test process, which draws windows and a root background,
 * collects key and button events, and reads or changes pointer and monitor state. Each public
 * operation takes SharedUse before it touches the Display. Those that change the screen end in a
 * round trip to the server, so a test can go on at once with another connection. Key and button
 * events are selected only on the window from open_input_window, so that call comes before
 * take_events.
 */
#include "support/x11/x11_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/x11/display.h"

namespace tqr::test {

struct X11TestClient::State {
  // Opened and used under the program's display lock: tests run it beside the
  // program's own capture and input threads in one process.
  std::unique_ptr<platform::x11::Connection> connection;
  Display* display = nullptr;
  std::vector<Window> windows;
  Window input = None;
  std::vector<SeenEvent> events;
};

namespace {

// Latin-1 keysyms equal their code points, and Unicode keysyms are the code point plus 0x01000000,
// so 0x010020AC gives U+20AC. The rest gives 0 apart from Return and Tab, including older keysyms
// outside Latin-1 such as XK_EuroSign (0x20AC).
char32_t character_of(KeySym keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    return static_cast<char32_t>(keysym);
  }
  if ((keysym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(keysym & 0xFFFFFF);
  if (keysym == XK_Return) return U'\n';
  if (keysym == XK_Tab) return U'\t';
  return 0;
}

// Blocks with no timeout, so `w` must have StructureNotifyMask selected and its map request
// already issued. Other structure events of `w` that arrive first are dropped; events of other
// kinds stay queued.
void wait_for_map(Display* d, Window w) {
  XEvent event;
  do {
    XWindowEvent(d, w, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  XSync(d, False);
}

}  // namespace

X11TestClient::X11TestClient() : state_(std::make_unique<State>()) {
  std::string error;
  state_->connection = platform::x11::Connection::open(error);
  if (!state_->connection)
    throw std::runtime_error("test client cannot open the display: " + error);
  state_->display = state_->connection->get();
}

X11TestClient::~X11TestClient() = default;

void X11TestClient::paint(int x, int y, int width, int height, Rgb colour) {
  platform::x11::SharedUse use;
  Display* d = state_->display;
  XSetWindowAttributes attributes{};
  // Keeps a window manager from placing, resizing or decorating the window, so it appears exactly
  // at the given rectangle.
  attributes.override_redirect = True;
  // Packs the colour as 0xRRGGBB, so {255, 128, 0} becomes 0xFF8000. This assumes a TrueColor
  // visual with that layout.
  attributes.background_pixel = (static_cast<unsigned long>(colour.r) << 16) |
                                (static_cast<unsigned long>(colour.g) << 8) | colour.b;
  attributes.event_mask = StructureNotifyMask;
  const Window w =
      XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(d, w);
  wait_for_map(d, w);
  state_->windows.push_back(w);
}

void X11TestClient::set_root_picture(int width, int height, const std::vector<std::uint8_t>& rgb) {
  platform::x11::SharedUse use;
  Display* d = state_->display;
  const Window root = DefaultRootWindow(d);
  const int screen = DefaultScreen(d);
  // Xlib frees the image's data with the image, so it gets a copy of its own.
  auto* pixels = static_cast<char*>(std::malloc(static_cast<std::size_t>(width) * height * 4));
  // `rgb` must hold width * height * 3 bytes. Each pixel goes from R, G, B to B, G, R, 0, which is
  // 0x00RRGGBB in little-endian order: pixel 1 reads rgb[3..5] and fills pixels[4..7].
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i) {
    pixels[i * 4] = static_cast<char>(rgb[i * 3 + 2]);
    pixels[i * 4 + 1] = static_cast<char>(rgb[i * 3 + 1]);
    pixels[i * 4 + 2] = static_cast<char>(rgb[i * 3]);
    pixels[i * 4 + 3] = 0;
  }
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, pixels,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  const Pixmap pixmap =
      XCreatePixmap(d, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 24);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XSetWindowBackgroundPixmap(d, root, pixmap);
  // Setting the background repaints nothing by itself; clearing the window draws it.
  XClearWindow(d, root);
  XFreeGC(d, gc);
  // The server keeps the pixmap's contents for as long as the root background uses them, so only
  // the client's handle goes here.
  XFreePixmap(d, pixmap);
  XDestroyImage(image);
  XSync(d, False);
}

void X11TestClient::open_input_window(int x, int y, int width, int height) {
  platform::x11::SharedUse use;
  Display* d = state_->display;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask =
      StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(d, w);
  wait_for_map(d, w);
  // The server refuses focus for a window that isn't viewable, so this must follow wait_for_map.
  // The sync after it makes sure keys injected later through another connection find the focus in
  // place.
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  state_->input = w;
}

// Drains the queue before it tests `count`, so it can return more events than asked for, or fewer
// once the time is up. A `count` of 0 returns what is already pending without waiting.
std::vector<SeenEvent> X11TestClient::take_events(std::size_t count, int timeout_ms) {
  platform::x11::SharedUse use;
  Display* d = state_->display;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // XPending also reads what the socket holds. Once it returns 0, no event is left in Xlib's own
    // queue, where the poll below would not notice it.
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MappingNotify) {
        // Xlib caches the keyboard mapping. Without this refresh, a key sent after a remap would
        // be looked up in the old table.
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      SeenEvent seen{};
      if (event.type == KeyPress || event.type == KeyRelease) {
        seen.kind = event.type == KeyPress ? SeenEvent::key_press : SeenEvent::key_release;
        KeySym keysym = NoSymbol;
        char bytes[8];
        // Applies the modifiers held at the time of the event, so Shift with the A key gives XK_A
        // and not XK_a. The text in `bytes` is not used.
        XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
        seen.keysym = keysym;
        seen.character = character_of(keysym);
      } else if (event.type == ButtonPress || event.type == ButtonRelease) {
        seen.kind = event.type == ButtonPress ? SeenEvent::button_press : SeenEvent::button_release;
        seen.button = event.xbutton.button;
      } else {
        continue;
      }
      state_->events.push_back(seen);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (state_->events.size() >= count || left <= 0) break;
    // The events come from the program's injector, which needs the lock.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The result isn't needed: after a wake-up or a timeout the loop drains the queue and checks
    // the deadline again.
    platform::x11::poll_outside_lock(&p, 1, static_cast<int>(left));
  }
  // Leaves the list empty, so the next call reports only newer events.
  return std::exchange(state_->events, {});
}

namespace {
struct PointerState {
  int x, y;
  unsigned mask;
};
PointerState query(Display* d) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry, mask};
}
}  // namespace

// Asks the server anew, as pointer_y does, so the two values can come from different moments if
// the pointer is moving.
int X11TestClient::pointer_x() {
  platform::x11::SharedUse use;
  return query(state_->display).x;
}
int X11TestClient::pointer_y() {
  platform::x11::SharedUse use;
  return query(state_->display).y;
}

unsigned X11TestClient::pointer_buttons() {
  platform::x11::SharedUse use;
  const unsigned mask = query(state_->display).mask;
  // The mask also carries modifier keys, which are dropped here. Left and right held together
  // (0x500) give 1 | 4 = 5.
  return ((mask & Button1Mask) ? 1u : 0u) | ((mask & Button2Mask) ? 2u : 0u) |
         ((mask & Button3Mask) ? 4u : 0u);
}

// Names depend only on the index, so a second call replaces monitors of the same index, while a
// shorter list leaves the higher ones in place.
void X11TestClient::set_monitors(const std::vector<Monitor>& monitors) {
  platform::x11::SharedUse use;
  Display* d = state_->display;
  const Window root = DefaultRootWindow(d);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    XRRMonitorInfo info{};
    const std::string name = "TQR-TEST-" + std::to_string(i);
    info.name = XInternAtom(d, name.c_str(), False);
    info.primary = i == 0;
    info.automatic = False;
    info.x = monitors[i].x;
    info.y = monitors[i].y;
    info.width = monitors[i].width;
    info.height = monitors[i].height;
    // Size in millimetres at 4 pixels each: 1920 pixels become 480 mm, about 102 dpi.
    info.mwidth = monitors[i].width / 4;
    info.mheight = monitors[i].height / 4;
    XRRSetMonitor(d, root, &info);
  }
  XSync(d, False);
}

}  // namespace tqr::test
