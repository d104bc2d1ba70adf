/*
 * Runs a loop that sleeps until its earliest deadline or until another thread hands something
 * over, then queues pings, keepalives and local clipboard changes for the sender and puts the
 * host's clipboard on this computer. Other threads only fill a one-item slot or set a flag under
 * the lock. The clipboard's sequence number and the echo memory together keep a received item from
 * going back to the host.
 */
#include "viewer/periodic.h"

#include <algorithm>

#include "app/log.h"
#include "app/text.h"
#include "desktop/clipboard.h"
#include "viewer/event_queue.h"
#include "viewer/run_flag.h"

namespace tqr::viewer {

namespace {

using Clock = std::chrono::steady_clock;

void push(EventQueue& out, OutgoingItem item) {
  if (!out.try_push(std::move(item))) spdlog::warn("Viewer input queue is full");
}

// A ping or keepalive that finds the queue full is simply left out: the next
// one follows within seconds, and a full queue is already reported by the
// input that met it.
void push_quietly(EventQueue& out, OutgoingItem item) {
  (void)out.try_push(std::move(item));
}

}  // namespace

void PeriodicLoop::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag keeps a wake that comes while the loop is busy; a notification alone would be lost
    // then.
    woken_ = true;
  }
  changed_.notify_all();
}

void PeriodicLoop::received_text(std::string text) {
  {
    std::lock_guard lock(mutex_);
    received_ = Received(std::move(text));
  }
  changed_.notify_all();
}

void PeriodicLoop::received_picture(std::vector<std::uint8_t> png) {
  {
    std::lock_guard lock(mutex_);
    received_ = Received(std::move(png));
  }
  changed_.notify_all();
}

void PeriodicLoop::run() {
  const auto start = Clock::now();
  // The first ping is due at once, while the keepalive and the clipboard poll wait one interval.
  auto next_ping = start;
  auto next_keepalive = start + c_.keepalive_interval;
  auto next_poll = start + c_.clipboard_interval;
  while (!c_.stop.is_set()) {
    std::optional<Received> received;
    {
      std::unique_lock lock(mutex_);
      auto until = std::min(next_keepalive, next_poll);
      // Without pings next_ping stays at the start time, and including it would end every wait
      // immediately.
      if (c_.ping) until = std::min(until, next_ping);
      changed_.wait_until(lock, until, [this] { return woken_ || received_.has_value(); });
      woken_ = false;
      // Taken out under the lock, so the clipboard work below runs without it and the receive loop
      // can leave the next item.
      received.swap(received_);
    }
    if (c_.stop.is_set()) return;
    const auto now = Clock::now();
    if (c_.ping && now >= next_ping) {
      push_quietly(c_.out, PingItem{monotonic_seconds()});
      // Counted from now, so pings missed during a long clipboard step are not made up in a burst.
      next_ping = now + c_.ping_interval;
    }
    if (now >= next_keepalive) {
      push_quietly(c_.out, KeepaliveItem{});
      next_keepalive = now + c_.keepalive_interval;
    }
    try {
      // Comes before the poll, which then finds the sequence number of this write already noted.
      if (received) put_received(*received);
      if (now >= next_poll) {
        poll_clipboard();
        next_poll = Clock::now() + c_.clipboard_interval;
      }
    } catch (const std::exception& e) {
      spdlog::debug("Viewer clipboard step skipped: {}", e.what());
    }
  }
}

void PeriodicLoop::put_received(const Received& item) {
  desktop::Clipboard& clipboard = c_.clipboard();
  if (const auto* text = std::get_if<std::string>(&item)) {
    if (text->empty() || *text == c_.memory.text) return;
    // Remembered before the write and whether or not it succeeds, since the host has this text in
    // either case.
    c_.memory.remember_text(*text);
    if (clipboard.clipboard_set(*text)) {
      // Our own write changes the sequence number; noting it keeps the next poll from taking it
      // for a local copy.
      seen_sequence_ = clipboard.clipboard_sequence();
      c_.progress("Clipboard received from remote PC");
    }
    return;
  }
  // Decoded once, on this thread: the picture's size is judged from its
  // header before any pixel is decoded (desktop::Clipboard), and its digest
  // is what the poll compares.
  const auto& png = std::get<std::vector<std::uint8_t>>(item);
  const auto stored = clipboard.clipboard_picture_set(png);
  if (!stored) return;
  seen_sequence_ = clipboard.clipboard_sequence();
  // Compared before the memory is overwritten, so a picture that is already known is not announced
  // again.
  const bool known = *stored == c_.memory.picture_digest;
  c_.memory.remember_picture(*stored);
  if (!known) c_.progress("Clipboard image received from remote PC");
}

void PeriodicLoop::poll_clipboard() {
  desktop::Clipboard& clipboard = c_.clipboard();
  const std::uint32_t sequence = clipboard.clipboard_sequence();
  if (sequence == seen_sequence_) return;
  seen_sequence_ = sequence;
  // Text wins when the clipboard offers both text and a picture.
  if (const auto text = clipboard.clipboard_get(); text && !text->empty()) {
    if (text == c_.memory.text) return;
    c_.memory.remember_text(*text);
    push(c_.out, ClipboardTextItem{*text});
    return;
  }
  auto picture = clipboard.clipboard_picture_get();
  if (!picture || picture->digest == c_.memory.picture_digest) return;
  c_.memory.remember_picture(picture->digest);
  push(c_.out, ClipboardImageItem{std::move(picture->png)});
}

}  // namespace tqr::viewer
