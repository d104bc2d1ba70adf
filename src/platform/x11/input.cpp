#include "platform/input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/x11/display.h"
#include "platform/x11/keysyms.h"

namespace tqr::platform {

namespace {

constexpr int WHEEL_NOTCH = 120;
constexpr std::size_t MAX_SPARE_KEYCODES = 8;

// XTest over a connection of its own. Characters and keys the keyboard map
// lacks are typed through spare keycodes (codes without any keysym) whose
// mapping is changed on the fly; several spares are used in turn so that a
// client still reading an earlier event is unlikely to see its key remapped.
class X11Injector final : public InputInjector {
 public:
  ~X11Injector() override {
    // Gives the borrowed keycodes back their empty mapping.
    if (!connection_ || connection_->broken() || assigned_.empty()) return;
    x11::SharedUse use;
    Display* d = connection_->get();
    for (const auto& entry : assigned_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d, entry.second, 1, &none, 1);
    }
    XSync(d, False);
  }

  bool active() const override { return true; }

  std::optional<ScreenSize> pointer_area() override {
    std::lock_guard lock(mutex_);
    Display* d = display();
    if (!d) return std::nullopt;
    x11::SharedUse use;
    area_ = x11::primary_rect(d);
    if (connection_->broken()) return std::nullopt;
    return ScreenSize{area_->width, area_->height};
  }

  void move_pointer(int x, int y) override {
    std::lock_guard lock(mutex_);
    Display* d = display();
    if (!d) return;
    x11::SharedUse use;
    if (!area_) area_ = x11::primary_rect(d);
    XTestFakeMotionEvent(d, DefaultScreen(d), area_->x + x, area_->y + y, CurrentTime);
    XSync(d, False);
  }

  void button(MouseButton button, bool down) override {
    std::lock_guard lock(mutex_);
    Display* d = display();
    if (!d) return;
    x11::SharedUse use;
    const unsigned number = button == MouseButton::left ? 1 : button == MouseButton::middle ? 2 : 3;
    XTestFakeButtonEvent(d, number, down ? True : False, CurrentTime);
    XSync(d, False);
  }

  void wheel(int delta) override {
    std::lock_guard lock(mutex_);
    Display* d = display();
    if (!d) return;
    x11::SharedUse use;
    // X has no wheel amounts, only clicks of buttons 4 (away from the user)
    // and 5. Parts of a notch are kept until they add up to a whole one, so
    // fine-grained wheels still scroll.
    wheel_rest_ += delta;
    const int notches = wheel_rest_ / WHEEL_NOTCH;
    wheel_rest_ -= notches * WHEEL_NOTCH;
    const unsigned number = notches > 0 ? 4 : 5;
    for (int i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(d, number, True, CurrentTime);
      XTestFakeButtonEvent(d, number, False, CurrentTime);
    }
    XSync(d, False);
  }

  void key(int virtual_key, bool down) override {
    std::lock_guard lock(mutex_);
    Display* d = display();
    if (!d) return;
    x11::SharedUse use;
    const KeySym keysym = x11::keysym_for_virtual_key(virtual_key);
    if (keysym == NoSymbol) return;
    KeyCode code = XKeysymToKeycode(d, keysym);
    if (code == 0) code = spare_for(d, keysym);
    if (code == 0) return;
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
  }

  void unicode_text(std::u16string_view units) override {
    std::lock_guard lock(mutex_);
    Display* d = display();
    if (!d) return;
    x11::SharedUse use;
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      }
      const KeySym keysym = x11::keysym_for_code_point(c);
      if (keysym != NoSymbol) type_keysym(d, keysym);
    }
    XSync(d, False);
  }

 private:
  Display* display() {
    if (connection_ && connection_->broken()) {
      connection_.reset();
      spares_.clear();
      assigned_.clear();
      spares_found_ = false;
      area_.reset();
    }
    if (!connection_) {
      std::string error;
      connection_ = x11::Connection::open(error);
      if (!connection_) return nullptr;
      x11::SharedUse use;
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      if (!XTestQueryExtension(connection_->get(), &event_base, &error_base, &major, &minor)) {
        connection_.reset();
        return nullptr;
      }
    }
    return connection_->get();
  }

  void type_keysym(Display* d, KeySym keysym) {
    KeyCode code = XKeysymToKeycode(d, keysym);
    bool shift = false;
    if (code != 0) {
      if (XkbKeycodeToKeysym(d, code, 0, 0) == keysym) {
        shift = false;
      } else if (XkbKeycodeToKeysym(d, code, 0, 1) == keysym) {
        shift = true;
      } else {
        code = 0;  // reachable only through another group or level
      }
    }
    if (code == 0) code = spare_for(d, keysym);
    if (code == 0) return;
    const KeyCode shift_code = shift ? XKeysymToKeycode(d, XK_Shift_L) : 0;
    if (shift_code) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift_code) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  }

  KeyCode spare_for(Display* d, KeySym keysym) {
    if (auto it = assigned_.find(keysym); it != assigned_.end()) return it->second;
    if (!spares_found_) find_spares(d);
    if (spares_.empty()) return 0;
    const KeyCode code = spares_[next_spare_++ % spares_.size()];
    std::erase_if(assigned_, [code](const auto& entry) { return entry.second == code; });
    KeySym both[2] = {keysym, keysym};
    XChangeKeyboardMapping(d, code, 2, both, 1);
    // Clients must have the new map before the key arrives.
    XSync(d, False);
    assigned_[keysym] = code;
    return code;
  }

  void find_spares(Display* d) {
    spares_found_ = true;
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map =
        XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return;
    // From the top down: the high codes are the least likely to be real keys.
    for (int code = max_code; code >= min_code && spares_.size() < MAX_SPARE_KEYCODES; --code) {
      const KeySym* row = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
      if (std::all_of(row, row + per_code, [](KeySym k) { return k == NoSymbol; })) {
        spares_.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  std::mutex mutex_;
  std::unique_ptr<x11::Connection> connection_;
  std::optional<MonitorRect> area_;
  int wheel_rest_ = 0;
  bool spares_found_ = false;
  std::vector<KeyCode> spares_;
  std::size_t next_spare_ = 0;
  std::map<KeySym, KeyCode> assigned_;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::create() {
  return std::make_unique<X11Injector>();
}

}  // namespace tqr::platform
