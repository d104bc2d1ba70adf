#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/input_event.h"

// What the viewer's sender writes, and the bounded queue that carries it there.
namespace tqr::viewer {

inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 256;

// Seconds of the monotonic clock: the stamp of a ping (its echo gives the
// round trip) and of pointer movements (their rate limit).
double monotonic_seconds();

// The kinds of item. They never leave the process: the sender turns each into
// one message (a file into its series of messages).
struct InputItem {
  protocol::InputEvent event;
};
struct ClipboardTextItem {
  std::string text;
};
struct ClipboardImageItem {
  std::vector<std::uint8_t> png;
};
struct PingItem {
  double sent = 0;  // seconds of the monotonic clock when queued
};
struct KeepaliveItem {};
// A file waits in the session's list of files to send (OutgoingFiles): wakes
// the sender, which takes the file from there.
struct FileItem {
  std::filesystem::path path;
};
struct StopItem {};

using OutgoingItem = std::variant<InputItem, ClipboardTextItem, ClipboardImageItem, PingItem,
                                  KeepaliveItem, FileItem, StopItem>;

// First in, first out, at most EVENT_QUEUE_CAPACITY items; producers never wait.
// One queue belongs to one connection run: what is in it when the run ends
// goes with it (a key-down must never reach the next host without its key-up).
// Thread rule: any number of producers and one consumer (the sender), all
// under one lock.
class EventQueue {
 public:
  // False when the queue is full (the item is not taken).
  bool try_push(OutgoingItem item);
  // The oldest item, waiting up to `wait` for one.
  std::optional<OutgoingItem> pop(std::chrono::milliseconds wait);
  // The oldest item that is not a file, leaving files where they are: what the
  // sender writes between the chunks of the file it is sending.
  std::optional<OutgoingItem> pop_non_file();
  std::size_t size() const;
  // Ends the queue: its items are dropped, later pushes refused and a waiting
  // pop returns at once.
  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<OutgoingItem> items_;
  bool closed_ = false;
};

}  // namespace tqr::viewer
