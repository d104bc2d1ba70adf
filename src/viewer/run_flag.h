#pragma once

#include <condition_variable>
#include <mutex>

// A connection run's stop flag. Threads that sleep between turns sleep on it,
// so raising it wakes them at once.
namespace tqr::viewer {

class RunFlag {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True when the flag is (or becomes) set within `wait`.
  template <class Duration>
  bool wait_for(Duration wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace tqr::viewer
