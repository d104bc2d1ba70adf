#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tqr::host {

// The host's two worker pools. Work a user feels at once (input injection,
// clipboard calls, capture and encoding) has threads of its own, so that slow
// jobs (the first encoder probe, Tailscale look-ups, hashing a large file,
// forcing device media to disk, stopping an encoder, file I/O), which may take
// seconds each, can occupy every thread of theirs without freezing input or
// video for anyone. Each run_blocking call names the pool it belongs to.
struct WorkerPools {
  static constexpr std::size_t LATENCY_THREADS = 4;
  static constexpr std::size_t SLOW_THREADS = 4;

  boost::asio::thread_pool latency{LATENCY_THREADS};
  boost::asio::thread_pool slow{SLOW_THREADS};

  // Waits for the work already handed over, then ends the threads.
  void join() {
    latency.join();
    slow.join();
  }
};

// Runs blocking work (capture, injection, clipboard, hashing, Tailscale look-ups,
// file I/O) on one of the worker pools and resumes the caller on its own executor when
// it is done; an exception of the work is rethrown in the caller. The work
// cannot be interrupted: a caller that is cancelled meanwhile still waits for it
// to finish, so the references the work holds stay valid.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  const auto caller = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, &f, caller](auto handler) {
          asio::post(pool, [&f, caller, handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              f();
            } catch (...) {
              error = std::current_exception();
            }
            const auto resume = asio::get_associated_executor(handler, caller);
            // The exception moves to the caller: no reference stays behind on
            // this thread, so the exception is freed where it is read.
            asio::post(resume, [handler = std::move(handler), error = std::move(error)]() mutable {
              std::move(handler)(std::move(error));
            });
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(std::exception_ptr, std::optional<R>)>(
            [&pool, &f, caller](auto handler) {
              asio::post(pool, [&f, caller, handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                std::optional<R> value;
                try {
                  value.emplace(f());
                } catch (...) {
                  error = std::current_exception();
                }
                const auto resume = asio::get_associated_executor(handler, caller);
                asio::post(resume, [handler = std::move(handler), error = std::move(error),
                                    value = std::move(value)]() mutable {
                  std::move(handler)(std::move(error), std::move(value));
                });
              });
            },
            asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace tqr::host
