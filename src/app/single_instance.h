#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tqr::platform {
class InstanceLock;
class ShowSignal;
}  // namespace tqr::platform

namespace tqr::app {

inline constexpr std::string_view MUTEX_NAME = "Local\\TarvokQuestRemoteHost.SingleInstance";
inline constexpr std::string_view SHOW_EVENT_NAME = "Local\\TarvokQuestRemoteHost.ShowWindow";

// One running copy per user session, whether tray application or headless host.
// The entry point acquires the guard before either mode starts; a later start is
// refused (and, with "--show", asks the running copy to show its window). The
// desktop application watches for those requests on the thread "TQRShowWindow".
//
// Thread rule: acquire, watch_show_requests and close may be called from any
// thread, one at a time or not (they serialise); the callback runs on the watcher
// thread and must only hand work to the window thread, never throw.
class SingleInstance {
 public:
  // The names are those of the kernel objects; tests pass names of their own.
  explicit SingleInstance(std::string mutex_name = std::string(MUTEX_NAME),
                          std::string event_name = std::string(SHOW_EVENT_NAME));
  // Calls close().
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this copy may run. False when another copy runs; with
  // `show_existing` that copy is first asked to show its main window. Throws
  // std::system_error when the kernel objects cannot be created.
  bool acquire(bool show_existing = false);

  // Starts the watcher, which calls `callback` once for each show request that
  // it takes (requests made before it takes the previous one merge into it).
  // Does nothing without a show signal (not acquired, closed, no guard on this
  // system) or when a watcher already runs.
  void watch_show_requests(std::function<void()> callback);

  // Ends the watcher (waiting for it at most 1 second) without running the
  // callback, and releases both kernel objects. Safe to call more than once.
  void close();

 private:
  struct WatchState;

  std::mutex mutex_;
  std::string mutex_name_;
  std::string event_name_;
  std::unique_ptr<platform::InstanceLock> mutex_handle_;
  // Shared with the watcher, which may outlive close() by a callback that hangs.
  std::shared_ptr<platform::ShowSignal> event_handle_;
  std::shared_ptr<WatchState> state_;
  std::thread watcher_;
};

}  // namespace tqr::app
