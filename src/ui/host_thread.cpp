#include "ui/host_thread.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/log.h"
#include "host/remote_host.h"
#include "platform/thread_name.h"

namespace tqr::ui {

using namespace std::chrono_literals;

struct HostThread::Impl {
  // One event loop for every run, restarted for each. A serve() that fails
  // part-way can leave timers of the host bound to its loop; a loop made anew
  // for each run would leave those timers pointing at a destroyed one. Declared
  // before `remote`, so the host goes first.
  boost::asio::io_context context;
  std::shared_ptr<host::RemoteHost> remote;
  StatusCallback status;
  std::function<void()> ended_callback;
  std::chrono::milliseconds stop_wait{4000};

  mutable std::mutex mutex;
  std::condition_variable ended_cv;
  // The loop while a run uses it; reset by the thread once the run has ended.
  boost::asio::io_context* loop = nullptr;
  std::thread thread;
  bool ended = true;  // of the recorded thread
  std::optional<std::string> error;
  // Sends handed to the loop whose answer has not come yet.
  std::atomic<int> sends_in_flight{0};

  // Called with the lock held: joins and forgets a thread that has ended.
  void clear_ended_locked() {
    if (thread.joinable() && ended) {
      thread.join();
      loop = nullptr;
    }
  }
};

HostThread::HostThread(std::shared_ptr<host::RemoteHost> remote, StatusCallback status,
                       std::function<void()> ended)
    : impl_(std::make_shared<Impl>()) {
  impl_->remote = std::move(remote);
  impl_->status = std::move(status);
  impl_->ended_callback = std::move(ended);
}

HostThread::~HostThread() {
  stop(true);
  std::lock_guard lock(impl_->mutex);
  // Still alive after both waits: it holds the host and this state by shared
  // pointers, so it may finish after the window has gone.
  if (impl_->thread.joinable()) impl_->thread.detach();
}

void HostThread::set_stop_wait(std::chrono::milliseconds each) {
  std::lock_guard lock(impl_->mutex);
  impl_->stop_wait = each;
}

bool HostThread::start() {
  std::lock_guard lock(impl_->mutex);
  impl_->clear_ended_locked();
  if (impl_->thread.joinable()) return false;
  impl_->error.reset();
  impl_->ended = false;
  impl_->context.restart();
  auto* loop = &impl_->context;
  impl_->loop = loop;
  // Queued before the thread runs, so a stop() right after start() reaches a
  // serve() that has begun.
  boost::asio::co_spawn(*loop, impl_->remote->serve(), [impl = impl_](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(impl->mutex);
        impl->error = e.what();
      }
      if (impl->status) impl->status(std::string("Error — ") + e.what());
      app::log_error_details(spdlog::level::err, "Host stopped with an error", e);
    }
  });
  impl_->thread = std::thread([impl = impl_, loop] {
    platform::set_current_thread_name("TQRHost");
    try {
      loop->run();
    } catch (const std::exception& e) {
      app::log_error_details(spdlog::level::err, "Host stopped with an error", e);
    }
    {
      std::lock_guard lock(impl->mutex);
      // The loop is closed: nothing more can be submitted to it.
      if (impl->loop == loop) impl->loop = nullptr;
    }
    // What was handed over just as the run ended belongs to this run, not to
    // the start of the next one: a shutdown posted then, and a send (whose
    // continuations come back from the worker pool) until it has answered.
    loop->restart();
    loop->poll();
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         impl->sends_in_flight > 0 && std::chrono::steady_clock::now() < until;) {
      loop->run_one_for(100ms);
    }
    std::lock_guard lock(impl->mutex);
    impl->ended = true;
    impl->ended_cv.notify_all();
    // Told with the lock held, so a start() that follows cannot be reported as
    // this run's end; the callback only posts.
    if (impl->ended_callback) impl->ended_callback();
  });
  return true;
}

bool HostThread::is_running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->thread.joinable() && !impl_->ended;
}

void HostThread::stop(bool wait) {
  std::future<void> finished;
  std::chrono::milliseconds each;
  {
    // Posted under the lock, so the thread cannot close the loop in between.
    std::lock_guard lock(impl_->mutex);
    each = impl_->stop_wait;
    if (impl_->loop && !impl_->loop->stopped()) {
      auto done = std::make_shared<std::promise<void>>();
      finished = done->get_future();
      boost::asio::post(*impl_->loop, [remote = impl_->remote, done] {
        try {
          remote->shutdown();
          done->set_value();
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      });
    }
  }
  if (wait && finished.valid()) {
    try {
      if (finished.wait_for(each) != std::future_status::ready)
        throw std::runtime_error("the host did not shut down in time");
      finished.get();
    } catch (const std::exception& e) {
      app::log_error_details(spdlog::level::warn, "Timed out while stopping the host", e);
    }
  }
  std::unique_lock lock(impl_->mutex);
  if (wait && impl_->thread.joinable())
    impl_->ended_cv.wait_for(lock, each, [this] { return impl_->ended; });
  impl_->clear_ended_locked();
}

void HostThread::send_file_to_clients(const std::filesystem::path& path,
                                      std::function<void(std::size_t, std::exception_ptr)> done,
                                      std::function<void(std::uint64_t, std::uint64_t)> progress) {
  // Scheduled with the lock held: the thread closes the loop under it, so a send
  // either joins the run that is going or is refused; it never waits in the
  // loop for the next "Start host".
  std::lock_guard lock(impl_->mutex);
  boost::asio::io_context* loop = impl_->loop;
  if (!loop || loop->stopped()) throw std::runtime_error("host is not running");
  auto remote = impl_->remote;
  ++impl_->sends_in_flight;
  boost::asio::co_spawn(
      *loop,
      [remote, path, progress = std::move(progress)]() -> boost::asio::awaitable<std::size_t> {
        co_return co_await remote->send_file_to_clients(path, progress);
      },
      [impl = impl_, done = std::move(done)](std::exception_ptr failure, std::size_t count) {
        --impl->sends_in_flight;
        done(failure ? 0 : count, failure);
      });
}

std::future<std::size_t> HostThread::send_file_to_clients(const std::filesystem::path& path) {
  auto result = std::make_shared<std::promise<std::size_t>>();
  auto future = result->get_future();
  send_file_to_clients(path, [result](std::size_t count, std::exception_ptr failure) {
    if (failure)
      result->set_exception(failure);
    else
      result->set_value(count);
  });
  return future;
}

std::optional<std::string> HostThread::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

}  // namespace tqr::ui
