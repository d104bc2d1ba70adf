#include "platform/process.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tqr::platform {

namespace {

// What the two reader threads hand back. Shared with them, so that a reader that
// outlives the call (a pipe kept open by a process the kill could not reach)
// still has somewhere to write.
struct CaptureState {
  std::mutex mutex;
  std::condition_variable changed;
  int readers_running = 2;
  std::string output;
  std::string error;
  std::exception_ptr failure;
};

void read_all(const std::shared_ptr<ChildProcess>& child,
              const std::shared_ptr<CaptureState>& state, bool error_stream) {
  std::string text;
  std::exception_ptr failure;
  try {
    char buffer[8192];
    for (;;) {
      const std::size_t n = error_stream ? child->read_error(buffer, sizeof buffer)
                                         : child->read_output(buffer, sizeof buffer);
      if (n == 0) break;
      text.append(buffer, n);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard lock(state->mutex);
  (error_stream ? state->error : state->output) = std::move(text);
  if (failure && !state->failure) state->failure = failure;
  --state->readers_running;
  state->changed.notify_all();
}

// How long the readers may take to see the end of the pipes once the child was killed.
constexpr std::chrono::seconds KILL_GRACE{2};

}  // namespace

ProcessOutput run_captured(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto child = std::make_shared<ChildProcess>(
      program, args, ChildStreams{.input = false, .output = true, .error = true});
  auto state = std::make_shared<CaptureState>();
  std::thread out_reader(read_all, child, state, false);
  std::thread err_reader(read_all, child, state, true);

  const std::optional<int> exit_code = child->wait_for(time_limit);
  std::unique_lock lock(state->mutex);
  const bool readers_done =
      state->changed.wait_until(lock, deadline, [&] { return state->readers_running == 0; });
  if (exit_code && readers_done) {
    lock.unlock();
    out_reader.join();
    err_reader.join();
    if (state->failure) std::rethrow_exception(state->failure);
    return ProcessOutput{*exit_code, std::move(state->output), std::move(state->error)};
  }

  child->kill();
  if (state->changed.wait_for(lock, KILL_GRACE, [&] { return state->readers_running == 0; })) {
    lock.unlock();
    out_reader.join();
    err_reader.join();
  } else {
    // Something outside the child's reach still holds a pipe open; the readers
    // end when it lets go, and own everything they touch until then.
    lock.unlock();
    out_reader.detach();
    err_reader.detach();
  }
  throw ProcessTimeout(program.filename().string() + " did not finish within " +
                       std::to_string(time_limit.count()) + " ms and was stopped");
}

}  // namespace tqr::platform
