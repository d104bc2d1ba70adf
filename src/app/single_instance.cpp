#include "app/single_instance.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "platform/single_instance.h"
#include "platform/thread_name.h"

// This file uses nothing beyond the platform layer and the standard library: the
// platform tests build it as well, so its Windows path runs under Wine.
namespace tqr::app {

namespace {

// The main window's title, which a refused start looks for to bring it forward.
constexpr const char* MAIN_WINDOW_TITLE = "Tarvok Quest Remote";
constexpr std::chrono::milliseconds WAIT_PERIOD{500};
constexpr std::chrono::seconds JOIN_LIMIT{1};

}  // namespace

struct SingleInstance::WatchState {
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
};

SingleInstance::SingleInstance(std::string mutex_name, std::string event_name)
    : mutex_name_(std::move(mutex_name)),
      event_name_(std::move(event_name)),
      state_(std::make_shared<WatchState>()) {}

SingleInstance::~SingleInstance() {
  close();
}

bool SingleInstance::acquire(bool show_existing) {
  if (!platform::instance_guard_supported()) return true;
  std::unique_lock lock(mutex_);
  event_handle_ = std::make_shared<platform::ShowSignal>(event_name_);
  try {
    mutex_handle_ = std::make_unique<platform::InstanceLock>(mutex_name_);
  } catch (...) {
    lock.unlock();
    close();
    throw;
  }
  if (mutex_handle_->already_exists()) {
    if (show_existing) {
      event_handle_->set();
      platform::show_window_titled(MAIN_WINDOW_TITLE);
    }
    lock.unlock();
    close();
    return false;
  }
  return true;
}

void SingleInstance::watch_show_requests(std::function<void()> callback) {
  if (!platform::instance_guard_supported()) return;
  std::lock_guard lock(mutex_);
  if (!event_handle_ || state_->closed || watcher_.joinable()) return;
  watcher_ = std::thread([state = state_, signal = event_handle_, callback = std::move(callback)] {
    platform::set_current_thread_name("TQRShowWindow");
    while (!state->closed) {
      const platform::ShowWait result = signal->wait(WAIT_PERIOD);
      if (result == platform::ShowWait::signalled) {
        // close() sets `closed` before it wakes us, so its wake never gets here.
        if (!state->closed) callback();
      } else if (result != platform::ShowWait::timed_out) {
        break;  // woken by close(), or a failed wait: go on without show requests
      }
    }
    std::lock_guard done(state->mutex);
    state->finished = true;
    state->finished_changed.notify_all();
  });
}

void SingleInstance::close() {
  std::lock_guard lock(mutex_);
  state_->closed = true;
  if (event_handle_) event_handle_->wake();
  if (watcher_.joinable()) {
    bool finished = false;
    if (watcher_.get_id() != std::this_thread::get_id()) {
      std::unique_lock wait(state_->mutex);
      finished =
          state_->finished_changed.wait_for(wait, JOIN_LIMIT, [&] { return state_->finished; });
    }
    if (finished) {
      watcher_.join();
    } else {
      // A callback that does not return keeps its own reference to the signal;
      // `closed` keeps it from calling back again.
      watcher_.detach();
    }
  }
  event_handle_.reset();
  mutex_handle_.reset();
}

}  // namespace tqr::app
