#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "viewer/session_errors.h"

namespace tqr::viewer {

// Runs `work` on a thread of its own and waits for its result until
// `deadline`, or until `stopped` says so. Work that outlasts the wait (a name
// look-up the system gives no time limit) is left to finish on its own: it
// holds nothing but the shared record, so neither a limit nor a stop has to
// wait for it.
template <typename T>
T wait_bounded(std::function<T()> work, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& stopped) {
  // A failure crosses threads as plain values: an exception object shared by
  // two threads is freed by whichever lets go last, behind the back of the
  // thread still reading it.
  struct Failure {
    std::string kind;
    std::string message;
    std::optional<int> code;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::optional<T> result;
    std::optional<Failure> error;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    std::optional<T> result;
    std::optional<Failure> error;
    try {
      result.emplace(work());
    } catch (const ConnectionError& e) {
      error = Failure{e.kind(), std::string(e.what()), e.code()};
    } catch (const std::exception& e) {
      error = Failure{"OSError", std::string(e.what()), std::nullopt};
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->error = error;
    }
    shared->done_changed.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  while (!shared->result && !shared->error) {
    if (stopped && stopped()) throw ConnectionError("ConnectionError", "Connection cancelled");
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ConnectionError("TimeoutError", "timed out");
    }
    // Short slices: a stop is only seen between them.
    shared->done_changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (shared->error) {
    throw ConnectionError(shared->error->kind, shared->error->message, shared->error->code);
  }
  return std::move(*shared->result);
}

}  // namespace tqr::viewer
