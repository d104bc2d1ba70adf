#include "host/client_tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/client_connection.h"
#include "protocol/messages.h"

namespace tqr::host {

namespace {

asio::awaitable<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

const boost::system::system_error* system_error_of(const std::exception_ptr& error,
                                                   std::exception_ptr& keep) {
  keep = error;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

asio::awaitable<void> handle_input(ClientConnection& connection, const std::string& device) {
  (void)device;
  for (;;) {
    Frame frame = co_await connection.read_frame();
    switch (frame.type) {
      case protocol::MSG_PING:
        co_await connection.send_message(protocol::MSG_PING, frame.payload);
        break;
      case protocol::MSG_KEEPALIVE:
        break;
      default:
        throw ClientProtocolError("unexpected client message");
    }
  }
}

asio::awaitable<void> stream_keepalive(ClientConnection& connection) {
  for (;;) {
    co_await sleep_for(KEEPALIVE_SECONDS);
    co_await connection.send_message(protocol::MSG_KEEPALIVE);
  }
}

std::string stats_report(const StreamTotals& previous, const StreamTotals& current, double seconds,
                         std::size_t backlog) {
  const double span = std::max(seconds, 0.001);
  const double fps = static_cast<double>(current.frames - previous.frames) / span;
  const auto bitrate = static_cast<long long>(static_cast<double>(current.bytes - previous.bytes) *
                                              8.0 / span / 1000.0);
  return fmt::format(R"({{"fps":{:.1f},"dropped":{},"bitrate_kbps":{},"backlog":{}}})", fps,
                     current.dropped - previous.dropped, bitrate, backlog);
}

asio::awaitable<void> stream_stats(ClientConnection& connection, const StreamTotals& totals) {
  StreamTotals previous = totals;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    co_await sleep_for(STATS_INTERVAL_SECONDS);
    const auto now = std::chrono::steady_clock::now();
    const StreamTotals current = totals;
    const std::string report =
        stats_report(previous, current, std::chrono::duration<double>(now - last).count(),
                     connection.backlog_bytes());
    previous = current;
    last = now;
    co_await connection.send_message(
        protocol::MSG_STATUS,
        std::span(reinterpret_cast<const unsigned char*>(report.data()), report.size()));
  }
}

bool is_disconnect(const std::exception_ptr& error) {
  std::exception_ptr keep;
  const auto* system = system_error_of(error, keep);
  if (!system) return false;
  const auto code = system->code();
  if (code.category() == asio::error::get_ssl_category() ||
      code == asio::ssl::error::stream_truncated) {
    return true;
  }
  return code == asio::error::eof || code == asio::error::connection_reset ||
         code == asio::error::connection_aborted || code == asio::error::broken_pipe ||
         code == asio::error::operation_aborted || code == asio::error::bad_descriptor ||
         code == asio::error::not_connected || code == asio::error::shut_down;
}

std::string error_kind(const std::exception_ptr& error) {
  std::exception_ptr keep;
  if (const auto* system = system_error_of(error, keep)) {
    const auto code = system->code();
    if (code == asio::error::eof) return "EndOfStream";
    if (code == asio::ssl::error::stream_truncated) return "EndOfStream";
    if (code.category() == asio::error::get_ssl_category()) return "TlsError";
    if (code == asio::error::connection_reset) return "ConnectionReset";
    if (code == asio::error::connection_aborted) return "ConnectionAborted";
    if (code == asio::error::broken_pipe) return "BrokenPipe";
    if (code == asio::error::operation_aborted || code == asio::error::bad_descriptor) {
      return "ConnectionClosed";
    }
    return "SystemError";
  }
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ClientProtocolError&) {
    return "ProtocolError";
  } catch (const protocol::HandshakeError&) {
    return "HandshakeError";
  } catch (...) {
  }
  return "Error";
}

std::string error_message(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // The code's own message, without Boost's "location" decoration.
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

}  // namespace tqr::host
