#include "host/client_tasks.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/desktop_services.h"
#include "host/file_transfer.h"
#include "protocol/json_payload.h"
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

namespace {

// One clipboard write for the client, marked as running so that the
// connection's poll does not take the change it makes for someone else's.
template <class Write>
asio::awaitable<std::invoke_result_t<Write&>> write_clipboard(ClientSession& session,
                                                              Write& write) {
  auto& echo = session.clipboard;
  ++echo.writes_started;
  echo.writing = true;
  struct Done {
    ClipboardEcho& echo;
    ~Done() { echo.writing = false; }
  } done{echo};
  co_return co_await run_blocking(session.workers, write);
}

asio::awaitable<void> receive_messages(ClientSession& session) {
  auto& connection = session.connection;
  auto& desktop = session.desktop;
  for (;;) {
    Frame frame = co_await connection.read_frame();
    switch (frame.type) {
      case protocol::MSG_PING:
        co_await connection.send_message(protocol::MSG_PING, frame.payload);
        break;
      case protocol::MSG_KEEPALIVE:
        break;
      case protocol::MSG_FILE_META:
      case protocol::MSG_FILE_CHUNK:
      case protocol::MSG_FILE_COMPLETE:
      case protocol::MSG_DEVICE_STATUS:
      case protocol::MSG_DEVICE_DATA:
        if (!session.transfers) throw ClientProtocolError("unexpected client message");
        co_await session.transfers->handle(frame);
        break;
      case protocol::MSG_INPUT: {
        const auto event = protocol::parse_json_object<nlohmann::json>(
            frame.payload, "input payload must be an object");
        desktop::remember_held(session.held, event);
        co_await run_blocking(session.workers, [&] { desktop.inject(event); });
        break;
      }
      case protocol::MSG_CLIPBOARD: {
        std::string text;
        try {
          text = desktop::clipboard_text_from_payload(std::string_view(
              reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()));
        } catch (const std::invalid_argument& error) {
          throw ClientProtocolError(error.what());
        }
        auto put_text = [&] { return desktop.clipboard.clipboard_set(text); };
        if (co_await write_clipboard(session, put_text)) session.clipboard.text = text;
        break;
      }
      case protocol::MSG_CLIPBOARD_IMAGE: {
        auto put_picture = [&] { return desktop.clipboard.clipboard_picture_set(frame.payload); };
        const auto digest = co_await write_clipboard(session, put_picture);
        if (digest) {
          session.clipboard.image_digest = *digest;
          session.clipboard.text.reset();
          spdlog::info("Clipboard image received ({} bytes)", frame.payload.size());
        }
        break;
      }
      default:
        throw ClientProtocolError("unexpected client message");
    }
  }
}

// Releases what the client left pressed, one event at a time; a failed release
// is logged and the next one is still tried.
asio::awaitable<void> release_held(ClientSession& session) {
  if (session.held.empty()) co_return;
  spdlog::info("Releasing {} key(s) held when {} disconnected", session.held.size(),
               session.device);
  for (const auto& event : desktop::release_events(session.held)) {
    try {
      co_await run_blocking(session.workers, [&] { session.desktop.inject(event); });
    } catch (const std::exception& error) {
      spdlog::warn("Could not release a held key: {}", error.what());
    }
  }
  session.held.clear();
}

}  // namespace

asio::awaitable<void> handle_input(ClientSession& session) {
  std::exception_ptr failure;
  try {
    co_await receive_messages(session);
  } catch (...) {
    failure = std::current_exception();
  }
  // The clean-up runs also when another task's failure cancelled this one.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await release_held(session);
  if (session.transfers) session.transfers->abort_incoming();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> stream_clipboard(ClientSession& session) {
  auto& clipboard = session.desktop.clipboard;
  auto& echo = session.clipboard;
  auto read_sequence = [&] { return clipboard.clipboard_sequence(); };
  auto read_text = [&] { return clipboard.clipboard_get(); };
  auto read_picture = [&] { return clipboard.clipboard_picture_get(); };
  // What is on the clipboard already is not sent.
  auto last_seen = co_await run_blocking(session.workers, read_sequence);
  for (;;) {
    try {
      const auto writes_before = echo.writes_started;
      const auto sequence = co_await run_blocking(session.workers, read_sequence);
      if (sequence != last_seen) {
        const auto text = co_await run_blocking(session.workers, read_text);
        const bool has_text = text && !text->empty();
        std::optional<desktop::Clipboard::Picture> picture;
        if (!has_text) picture = co_await run_blocking(session.workers, read_picture);
        // A write of this client's own ran meanwhile: what was read may be it,
        // not yet remembered. The change stays unseen until the next round.
        if (!echo.writing && echo.writes_started == writes_before) {
          last_seen = sequence;
          if (has_text) {
            if (text != echo.text) {
              echo.text = *text;
              const std::string payload = desktop::clipboard_payload(*text);
              co_await session.connection.send_message(
                  protocol::MSG_CLIPBOARD,
                  std::span(reinterpret_cast<const unsigned char*>(payload.data()),
                            payload.size()));
            }
          } else if (picture && picture->digest != echo.image_digest) {
            echo.image_digest = picture->digest;
            co_await session.connection.send_message(protocol::MSG_CLIPBOARD_IMAGE, picture->png);
          }
        }
      }
    } catch (const boost::system::system_error& error) {
      if (is_disconnect(std::current_exception())) throw;
      spdlog::debug("Clipboard poll skipped: {}", error.what());
    } catch (const std::exception& error) {
      spdlog::debug("Clipboard poll skipped: {}", error.what());
    }
    co_await sleep_for(CLIPBOARD_POLL_SECONDS);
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

namespace {

// The write lock of a connection that was closed (by shutdown or force_jpeg)
// fails its waiting senders with the channel's own errors: a closed
// connection, like the aborted operations on its socket.
bool is_closed_write_lock(const boost::system::error_code& code) {
  return code == asio::experimental::error::channel_closed ||
         code == asio::experimental::error::channel_cancelled;
}

}  // namespace

bool is_disconnect(const std::exception_ptr& error) {
  std::exception_ptr keep;
  const auto* system = system_error_of(error, keep);
  if (!system) return false;
  const auto code = system->code();
  if (is_closed_write_lock(code)) return true;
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
    if (code == asio::error::operation_aborted || code == asio::error::bad_descriptor ||
        is_closed_write_lock(code)) {
      return "ConnectionClosed";
    }
    return "SystemError";
  }
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ClientProtocolError&) {
    return "ProtocolError";
  } catch (const protocol::JsonPayloadError&) {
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
