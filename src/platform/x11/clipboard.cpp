#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "platform/x11/display.h"

namespace tqr::platform {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Longest wait for another program to answer one request or hand over one
// piece of a large transfer.
constexpr auto REPLY_TIMEOUT = std::chrono::seconds(2);
// An outgoing large transfer whose reader has gone quiet is given up.
constexpr auto TRANSFER_TIMEOUT = std::chrono::seconds(10);
// Largest piece written in one request; larger contents go in pieces (INCR).
constexpr std::size_t CHUNK_BYTES = 256 * 1024;
// Contents offered by other programs beyond this are not read.
constexpr std::size_t MAX_READ_BYTES = 128u * 1024 * 1024;
// How often a clipboard without a display tries to connect again.
constexpr auto RECONNECT_INTERVAL = std::chrono::seconds(2);

std::string latin1_from_utf8(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      const unsigned c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out += c < 0x100 ? static_cast<char>(c) : '?';
      i += 2;
    } else {
      out += '?';
      i += (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    }
  }
  return out;
}

std::string utf8_from_latin1(const Bytes& latin1) {
  std::string out;
  for (std::uint8_t b : latin1) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Everything that touches the display. Lives on the clipboard thread only.
class Owner {
 public:
  Owner(std::unique_ptr<x11::Connection> connection, std::atomic<std::uint32_t>& sequence)
      : connection_(std::move(connection)), d_(connection_->get()), sequence_(sequence) {
    x11::SharedUse use;
    window_ = XCreateSimpleWindow(d_, connection_->root(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    text_plain_utf8_ = atom("text/plain;charset=utf-8");
    png_ = atom("image/png");
    bmp_ = atom("image/bmp");
    incr_ = atom("INCR");
    property_ = atom("TQR_CLIPBOARD");
    int error_base = 0;
    has_xfixes_ = XFixesQueryExtension(d_, &xfixes_event_, &error_base);
    if (has_xfixes_) {
      XFixesSelectSelectionInput(d_, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    // Synchronously: the owner thread's start waits for this, so that a
    // change made right after the clipboard was opened is counted.
    XSync(d_, False);
  }

  ~Owner() {
    if (connection_->broken()) return;
    x11::SharedUse use;
    XDestroyWindow(d_, window_);
  }

  int fd() const { return ConnectionNumber(d_); }
  bool broken() const { return connection_->broken(); }

  void dispatch_pending() {
    while (!broken() && XPending(d_)) {
      XEvent event;
      XNextEvent(d_, &event);
      handle(event);
    }
    expire_transfers();
  }

  bool transfers_pending() const { return !transfers_.empty(); }

  std::optional<std::string> get_text() {
    if (owns()) {
      if (owned_text_) return *owned_text_;
      return std::nullopt;
    }
    // Some owners answer any target with their data, so the targets they
    // list decide; owners that list none are simply asked.
    const auto offered = offered_targets();
    const auto may_ask = [&](Atom target) {
      return !offered || std::find(offered->begin(), offered->end(), target) != offered->end();
    };
    if (may_ask(utf8_)) {
      if (auto bytes = convert(utf8_)) return std::string(bytes->begin(), bytes->end());
    }
    if (may_ask(XA_STRING)) {
      if (auto bytes = convert(XA_STRING)) return utf8_from_latin1(*bytes);
    }
    return std::nullopt;
  }

  bool set_text(std::string_view text) {
    owned_text_ = std::make_shared<const std::string>(text);
    owned_png_.reset();
    return take_ownership();
  }

  bool has_image() {
    if (owns()) return owned_png_ != nullptr;
    const auto offered = offered_targets();
    return offered && std::any_of(offered->begin(), offered->end(),
                                  [this](Atom a) { return a == png_ || a == bmp_; });
  }

  std::optional<ClipboardImageData> get_image() {
    if (owns()) {
      if (!owned_png_) return std::nullopt;
      return ClipboardImageData{ClipboardImageFormat::png, *owned_png_};
    }
    const auto offered = offered_targets();
    if (!offered) return std::nullopt;
    const auto listed = [&](Atom a) {
      return std::find(offered->begin(), offered->end(), a) != offered->end();
    };
    if (listed(png_)) {
      if (auto bytes = convert(png_)) {
        return ClipboardImageData{ClipboardImageFormat::png, std::move(*bytes)};
      }
    }
    if (listed(bmp_)) {
      if (auto bytes = convert(bmp_)) {
        return ClipboardImageData{ClipboardImageFormat::bmp, std::move(*bytes)};
      }
    }
    return std::nullopt;
  }

  bool set_image(const Bytes& png) {
    owned_png_ = std::make_shared<const Bytes>(png);
    owned_text_.reset();
    return take_ownership();
  }

 private:
  // The targets the current owner lists; nullopt when it lists none.
  std::optional<std::vector<Atom>> offered_targets() {
    const auto reply = convert(targets_);
    if (!reply || targets_format_ != 32 || reply->empty()) return std::nullopt;
    const auto* atoms = reinterpret_cast<const Atom*>(reply->data());
    return std::vector<Atom>(atoms, atoms + reply->size() / sizeof(Atom));
  }

  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const void> keep;  // holds the data alive
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
    Clock::time_point last;
  };

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  bool owns() const { return owned_text_ || owned_png_; }

  bool take_ownership() {
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    const bool ok = XGetSelectionOwner(d_, clipboard_) == window_;
    if (!ok) {
      owned_text_.reset();
      owned_png_.reset();
    }
    if (!has_xfixes_ && ok) ++sequence_;
    return ok && !broken();
  }

  void handle(const XEvent& event) {
    if (has_xfixes_ && event.type == xfixes_event_ + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notify.selection == clipboard_) ++sequence_;
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          owned_text_.reset();
          owned_png_.reset();
        }
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Old clients name no property; the target's name then serves.
    const Atom property = request.property != None ? request.property : request.target;
    reply.property = None;

    if (request.selection == clipboard_ && owns()) {
      const Atom target = request.target;
      if (target == targets_) {
        std::vector<Atom> offered{targets_};
        if (owned_text_) {
          offered.insert(offered.end(), {utf8_, text_plain_utf8_, text_, XA_STRING});
        }
        if (owned_png_) offered.push_back(png_);
        XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()),
                        static_cast<int>(offered.size()));
        reply.property = property;
      } else if (owned_text_ &&
                 (target == utf8_ || target == text_plain_utf8_ || target == text_)) {
        send(request.requestor, property, utf8_, owned_text_, owned_text_->data(),
             owned_text_->size());
        reply.property = property;
      } else if (owned_text_ && target == XA_STRING) {
        auto latin1 = std::make_shared<const std::string>(latin1_from_utf8(*owned_text_));
        send(request.requestor, property, XA_STRING, latin1, latin1->data(), latin1->size());
        reply.property = property;
      } else if (owned_png_ && target == png_) {
        send(request.requestor, property, png_, owned_png_, owned_png_->data(), owned_png_->size());
        reply.property = property;
      }
    }
    XSendEvent(d_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  void send(Window requestor, Atom property, Atom type, std::shared_ptr<const void> keep,
            const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (size <= CHUNK_BYTES) {
      XChangeProperty(d_, requestor, property, type, 8, PropModeReplace, bytes,
                      static_cast<int>(size));
      return;
    }
    // Large contents go in pieces: the reader deletes the property for each
    // next piece, and a piece of length zero ends the transfer.
    XSelectInput(d_, requestor, PropertyChangeMask);
    const long total = static_cast<long>(size);
    XChangeProperty(d_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&total), 1);
    transfers_.push_back(
        {requestor, property, type, std::move(keep), bytes, size, 0, Clock::now()});
  }

  void continue_transfer(const XPropertyEvent& event) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != event.window || it->property != event.atom) continue;
      const std::size_t piece = std::min(CHUNK_BYTES, it->size - it->offset);
      XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                      it->data + it->offset, static_cast<int>(piece));
      it->offset += piece;
      it->last = Clock::now();
      if (piece == 0) finish_transfer(it);
      XFlush(d_);
      return;
    }
  }

  void finish_transfer(std::list<Transfer>::iterator it) {
    const Window requestor = it->requestor;
    transfers_.erase(it);
    const bool more =
        std::any_of(transfers_.begin(), transfers_.end(),
                    [requestor](const Transfer& t) { return t.requestor == requestor; });
    if (!more && requestor != window_) {
      x11::ErrorTrap trap(d_);  // the reader's window may be gone already
      XSelectInput(d_, requestor, NoEventMask);
      trap.finish();
    }
  }

  void expire_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      auto next = std::next(it);
      if (now - it->last > TRANSFER_TIMEOUT) finish_transfer(it);
      it = next;
    }
  }

  // Waits for an event that `match` accepts, handling every other event as
  // usual meanwhile (other programs may ask for our own contents).
  bool wait_for(const std::function<bool(const XEvent&)>& match, XEvent& out) {
    const auto deadline = Clock::now() + REPLY_TIMEOUT;
    for (;;) {
      while (!broken() && XPending(d_)) {
        XNextEvent(d_, &out);
        if (match(out)) return true;
        handle(out);
      }
      if (broken()) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd(), POLLIN, 0};
      x11::poll_outside_lock(&p, 1, static_cast<int>(left));
    }
  }

  // Reads the whole property and deletes it. nullopt when it is missing.
  std::optional<Bytes> read_property(Atom& type) {
    Bytes result;
    long offset = 0;
    for (;;) {
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, window_, property_, offset, 1L << 20, False, AnyPropertyType,
                             &type, &format, &items, &after, &data) != Success) {
        return std::nullopt;
      }
      if (type == None) {
        if (data) XFree(data);
        return std::nullopt;
      }
      // Xlib hands 32-bit items over as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      result.insert(result.end(), data, data + items * unit);
      targets_format_ = format;
      XFree(data);
      offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
      if (after == 0) break;
      if (result.size() > MAX_READ_BYTES) return std::nullopt;
    }
    XDeleteProperty(d_, window_, property_);
    return result;
  }

  // Asks the owner for the selection in `target` and reads the answer, large
  // ones (INCR) piece by piece.
  std::optional<Bytes> convert(Atom target) {
    if (XGetSelectionOwner(d_, clipboard_) == None) return std::nullopt;
    XDeleteProperty(d_, window_, property_);
    XConvertSelection(d_, clipboard_, target, property_, window_, CurrentTime);
    XEvent event;
    const bool answered = wait_for(
        [this](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == clipboard_;
        },
        event);
    if (!answered || event.xselection.property == None) return std::nullopt;
    Atom type = None;
    auto first = read_property(type);
    if (!first || type != incr_) return first;

    Bytes result;
    for (;;) {
      const bool arrived = wait_for(
          [this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
          },
          event);
      if (!arrived) return std::nullopt;
      auto piece = read_property(type);
      if (!piece) return std::nullopt;
      if (piece->empty()) return result;
      result.insert(result.end(), piece->begin(), piece->end());
      if (result.size() > MAX_READ_BYTES) return std::nullopt;
    }
  }

  std::unique_ptr<x11::Connection> connection_;
  Display* d_;
  std::atomic<std::uint32_t>& sequence_;
  Window window_ = None;
  Atom clipboard_, targets_, utf8_, text_, text_plain_utf8_, png_, bmp_, incr_, property_;
  bool has_xfixes_ = false;
  int xfixes_event_ = 0;
  int targets_format_ = 8;
  std::shared_ptr<const std::string> owned_text_;
  std::shared_ptr<const Bytes> owned_png_;
  std::list<Transfer> transfers_;
};

// The clipboard as seen by the rest of the program: every request is handed
// to the owner thread and waited for.
class X11Clipboard final : public SystemClipboard {
 public:
  X11Clipboard() { ensure_running(); }

  ~X11Clipboard() override { stop(); }

  std::uint32_t sequence() override {
    ensure_running();
    return sequence_.load();
  }

  std::optional<std::string> get_text() override {
    return call<std::optional<std::string>>([](Owner& o) { return o.get_text(); }, std::nullopt);
  }

  bool set_text(std::string_view utf8) override {
    return call<bool>([text = std::string(utf8)](Owner& o) { return o.set_text(text); }, false);
  }

  bool has_image() override {
    return call<bool>([](Owner& o) { return o.has_image(); }, false);
  }

  std::optional<ClipboardImageData> get_image() override {
    return call<std::optional<ClipboardImageData>>([](Owner& o) { return o.get_image(); },
                                                   std::nullopt);
  }

  ClipboardImageFormat image_format_for_set() const override { return ClipboardImageFormat::png; }

  bool set_image(const std::vector<std::uint8_t>& bytes) override {
    return call<bool>([&bytes](Owner& o) { return o.set_image(bytes); }, false);
  }

 private:
  using Task = std::function<void(Owner*)>;

  template <class R>
  R call(std::function<R(Owner&)> work, R failure) {
    ensure_running();
    auto promise = std::make_shared<std::promise<R>>();
    auto result = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!running_) return failure;
      tasks_.push_back([promise, work = std::move(work), failure](Owner* owner) {
        promise->set_value(owner ? work(*owner) : failure);
      });
    }
    wake();
    return result.get();
  }

  void ensure_running() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    const auto now = Clock::now();
    if (tried_ && now - last_try_ < RECONNECT_INTERVAL) return;
    tried_ = true;
    last_try_ = now;
    if (thread_.joinable()) thread_.join();  // a thread whose display went away
    std::string error;
    auto connection = x11::Connection::open(error);
    if (!connection) return;
    if (wake_pipe_[0] < 0 && pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return;
    stopping_ = false;
    running_ = true;
    ++sequence_;  // contents may have changed while nobody watched
    // Waits until the owner watches the selection: another program taking the
    // clipboard a moment after this returns must move the sequence.
    std::promise<void> watching;
    auto watching_started = watching.get_future();
    thread_ = std::thread([this, c = std::move(connection), w = std::move(watching)]() mutable {
      run(std::move(c), w);
    });
    watching_started.wait();
  }

  void run(std::unique_ptr<x11::Connection> connection, std::promise<void>& watching) {
    Owner owner(std::move(connection), sequence_);
    watching.set_value();
    for (;;) {
      std::deque<Task> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        if (stopping_ || owner.broken()) {
          running_ = false;
          for (auto& task : tasks) task(nullptr);
          return;
        }
      }
      {
        x11::SharedUse use;
        for (auto& task : tasks) task(owner.broken() ? nullptr : &owner);
        owner.dispatch_pending();
      }
      if (owner.broken()) continue;
      pollfd fds[2] = {{owner.fd(), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      poll(fds, 2, owner.transfers_pending() ? 1000 : -1);
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        [[maybe_unused]] auto n = read(wake_pipe_[0], buffer, sizeof buffer);
      }
    }
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] auto n = write(wake_pipe_[1], &byte, 1);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (wake_pipe_[1] >= 0) wake();
    if (thread_.joinable()) thread_.join();
    for (int& fd : wake_pipe_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool running_ = false;
  bool stopping_ = false;
  bool tried_ = false;
  Clock::time_point last_try_{};
  std::thread thread_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<std::uint32_t> sequence_{0};
};

}  // namespace

std::unique_ptr<SystemClipboard> SystemClipboard::create() {
  return std::make_unique<X11Clipboard>();
}

}  // namespace tqr::platform
