/*
 * Passes items from producers to the sender through a deque under one mutex. A push signals the
 * waiting consumer, and close() sets a flag that both try_push() and pop() check, so nothing gets
 * through afterwards.
 */
#include "viewer/event_queue.h"

#include <algorithm>

namespace tqr::viewer {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool EventQueue::try_push(OutgoingItem item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= EVENT_QUEUE_CAPACITY) return false;
    items_.push_back(std::move(item));
  }
  // Signalled after the lock is released, so the woken consumer need not wait for it.
  ready_.notify_one();
  return true;
}

std::optional<OutgoingItem> EventQueue::pop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // A closed queue gives the same empty result as a timeout, so the caller cannot tell the two
  // apart from it.
  if (!ready_.wait_for(lock, wait, [this] { return closed_ || !items_.empty(); }) || closed_) {
    return std::nullopt;
  }
  OutgoingItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

std::optional<OutgoingItem> EventQueue::pop_non_file() {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(items_.begin(), items_.end(), [](const OutgoingItem& item) {
    return !std::holds_alternative<FileItem>(item);
  });
  if (found == items_.end()) return std::nullopt;
  OutgoingItem item = std::move(*found);
  items_.erase(found);
  return item;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace tqr::viewer

namespace tqr::viewer {

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }
  ready_.notify_all();
}

}  // namespace tqr::viewer
