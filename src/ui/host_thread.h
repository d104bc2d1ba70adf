#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace tqr::host {
class RemoteHost;
}

namespace tqr::ui {

// Runs one RemoteHost on a thread of its own ("TQRHost") with its own event
// loop, so the window's event loop keeps the main thread. Every member is called
// from the window thread; the status callback runs on the host thread.
class HostThread {
 public:
  using StatusCallback = std::function<void(const std::string&)>;

  // `status` receives "Error — " and the message when serve() fails (the host's
  // own status callback reports everything else). Hand over the only reference
  // to the host: it is destroyed before the runner's event loop, since timers
  // of a failed serve() may still belong to that loop. `ended` runs on the host
  // thread each time a run has ended, once is_running() is false.
  HostThread(std::shared_ptr<host::RemoteHost> remote, StatusCallback status,
             std::function<void()> ended = {});
  // Stops the host, waiting as stop(true) does; a thread still alive after that
  // is left to end on its own (it keeps the host alive while it runs).
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // False while the host thread is alive; otherwise clears the last error,
  // starts the thread and returns true.
  bool start();
  // True while the host thread exists and is alive.
  bool is_running() const;
  // Asks the host to shut down. With `wait`: up to 4 seconds for the shutdown
  // ("Timed out while stopping the host" is logged past that), then up to 4
  // more for the thread to end. A thread still alive afterwards stays recorded.
  void stop(bool wait = false);
  // Hands the file to the host's loop and returns at once; the future holds the
  // number of clients that received it. Throws std::runtime_error "host is not
  // running" unless the loop exists and runs.
  std::future<std::size_t> send_file_to_clients(const std::filesystem::path& path);
  // The same, with `done` called on the host thread when the transfer ends:
  // with the count, or with the failure of the transfer as a whole; and
  // `progress` there after each chunk (bytes sent, bytes to send in all).
  void send_file_to_clients(
      const std::filesystem::path& path, std::function<void(std::size_t, std::exception_ptr)> done,
      std::function<void(std::uint64_t sent, std::uint64_t total)> progress = {});

  // The message of the failure that ended the last run, if one did.
  std::optional<std::string> error() const;

  // How long stop(true) waits for each of its two steps (tests shorten it).
  void set_stop_wait(std::chrono::milliseconds each);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tqr::ui
