#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tqr::desktop {
class Clipboard;
}

// A connection run's timed work on one thread, "TQRViewerPeriodic": the ping
// (each second, when the host echoes them), the keepalive (every 5 s), the
// clipboard poll (every 0.4 s), and what the host put on its clipboard, which
// the receive loop hands over so that a large picture never stalls the stream.
// All clipboard work of a run happens here, so the echo memory needs no lock.
namespace tqr::viewer {

class EventQueue;
class RunFlag;

// What the host already has of this computer's clipboard, or gave it: nothing
// it sent is sent back, every other change reaches it once. Text and pictures
// share one memory: the clipboard holds one thing at a time, so remembering
// one forgets the other (copy text, then a picture, then the text again: the
// text goes again). Outlives runs; one run's thread at a time.
struct ClipboardMemory {
  std::optional<std::string> text;
  std::optional<std::string> picture_digest;
  void remember_text(std::string value) {
    text = std::move(value);
    picture_digest.reset();
  }
  void remember_picture(std::string digest) {
    picture_digest = std::move(digest);
    text.reset();
  }
};

struct PeriodicContext {
  EventQueue& out;  // this run's
  RunFlag& stop;    // this run's
  ClipboardMemory& memory;
  // The session's clipboard, made on first use.
  std::function<desktop::Clipboard&()> clipboard;
  std::function<void(const std::string&)> progress;
  bool ping = false;  // the host echoes pings
  std::chrono::milliseconds ping_interval{1000};
  std::chrono::milliseconds keepalive_interval{5000};
  std::chrono::milliseconds clipboard_interval{400};
};

class PeriodicLoop {
 public:
  explicit PeriodicLoop(PeriodicContext context) : c_(std::move(context)) {}

  // Until the run's stop flag (wake() makes it look at once).
  void run();
  void wake();

  // From the receive loop, never waiting: the host's clipboard text or
  // picture. Only the newest waits; an older one not yet handled is dropped,
  // as the clipboard would have replaced it.
  void received_text(std::string text);
  void received_picture(std::vector<std::uint8_t> png);

 private:
  using Received = std::variant<std::string, std::vector<std::uint8_t>>;
  void poll_clipboard();
  void put_received(const Received& item);

  PeriodicContext c_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Received> received_;
  bool woken_ = false;
  std::uint32_t seen_sequence_ = 0;  // 0: the first poll of a run reads the clipboard
};

}  // namespace tqr::viewer
