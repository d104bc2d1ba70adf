#include "host/client_tasks.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>

#include "desktop/clipboard.h"
#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/connection_errors.h"
#include "host/desktop_services.h"
#include "host/file_transfer.h"
#include "host/timing.h"
#include "protocol/dispatch.h"
#include "protocol/messages.h"
#include "protocol/session_messages.h"

namespace tqr::host {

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

// What the host does with each message a client may send. protocol::dispatch
// has refused everything else, and file messages out of order, before a
// member runs; each member is awaited before the next message is read.
class HostReceiver final : public protocol::HostMessageHandler<asio::awaitable<void>> {
 public:
  explicit HostReceiver(ClientSession& session) : session_(session) {}

  bool receiving_file() const override { return session_.transfers.receiving_file(); }

  asio::awaitable<void> on_input(protocol::InputEvent event) override {
    desktop::remember_held(session_.held, event);
    auto& desktop = session_.desktop;
    auto inject = [&desktop, &event] { desktop.inject(event); };
    co_await run_blocking(session_.workers, inject);
  }

  asio::awaitable<void> on_clipboard_text(protocol::ClipboardText message) override {
    const std::string text = desktop::received_clipboard_text(message);
    auto& clipboard = session_.desktop.clipboard;
    auto put_text = [&clipboard, &text] { return clipboard.clipboard_set(text); };
    if (co_await write_clipboard(session_, put_text)) {
      // The clipboard holds one thing: the picture it held before is gone.
      session_.clipboard.text = text;
      session_.clipboard.image_digest.reset();
    }
  }

  asio::awaitable<void> on_clipboard_image(std::span<const unsigned char> png) override {
    auto& clipboard = session_.desktop.clipboard;
    auto put_picture = [&clipboard, png] { return clipboard.clipboard_picture_set(png); };
    const auto digest = co_await write_clipboard(session_, put_picture);
    if (digest) {
      session_.clipboard.image_digest = *digest;
      session_.clipboard.text.reset();
      spdlog::info("Clipboard image received ({} bytes)", png.size());
    }
  }

  asio::awaitable<void> on_ping(std::span<const unsigned char> payload) override {
    co_await session_.connection.send_message(protocol::MSG_PING, payload);
  }

  asio::awaitable<void> on_keepalive() override { co_return; }

  asio::awaitable<void> on_file_meta(protocol::FileMeta meta) override {
    co_await session_.transfers.on_file_meta(meta);
  }
  asio::awaitable<void> on_file_chunk(std::span<const unsigned char> chunk) override {
    co_await session_.transfers.on_file_chunk(chunk);
  }
  asio::awaitable<void> on_file_complete(protocol::FileComplete complete) override {
    co_await session_.transfers.on_file_complete(complete);
  }
  asio::awaitable<void> on_device_status(protocol::DeviceStatus status) override {
    session_.transfers.on_device_status(status);
    co_return;
  }
  asio::awaitable<void> on_device_data(protocol::DeviceData data) override {
    co_await session_.transfers.on_device_data(data);
  }

 private:
  ClientSession& session_;
};

asio::awaitable<void> receive_messages(ClientSession& session) {
  HostReceiver receiver(session);
  for (;;) {
    // Kept until its member has finished: decoded spans point into it.
    const protocol::Message message = co_await session.connection.read_message();
    co_await protocol::dispatch(message, receiver);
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
      auto& desktop = session.desktop;
      auto inject = [&desktop, &event] { desktop.inject(event); };
      co_await run_blocking(session.workers, inject);
    } catch (const std::exception& error) {
      spdlog::warn("Could not release a held key: {}", error.what());
    }
  }
  session.held.clear();
}

}  // namespace

asio::awaitable<void> receive_client_messages(ClientSession& session) {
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
  session.transfers.abort_incoming();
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
              echo.image_digest.reset();
              const std::string payload = desktop::clipboard_payload(*text);
              co_await session.connection.send_message(protocol::MSG_CLIPBOARD,
                                                       protocol::text_bytes(payload));
            }
          } else if (picture && picture->digest != echo.image_digest) {
            echo.image_digest = picture->digest;
            echo.text.reset();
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
    co_await sleep_seconds(desktop::CLIPBOARD_POLL_SECONDS);
  }
}

asio::awaitable<void> stream_keepalive(ClientConnection& connection) {
  for (;;) {
    co_await sleep_seconds(KEEPALIVE_SECONDS);
    co_await connection.send_message(protocol::MSG_KEEPALIVE);
  }
}

asio::awaitable<void> stream_stats(ClientConnection& connection, const StreamTotals& totals) {
  StreamTotals previous = totals;
  auto last = Clock::now();
  for (;;) {
    co_await sleep_seconds(STATS_INTERVAL_SECONDS);
    const auto now = Clock::now();
    const StreamTotals current = totals;
    const std::string report = protocol::status_payload(protocol::status_report_for(
        current.frames - previous.frames, current.dropped - previous.dropped,
        current.bytes - previous.bytes, std::chrono::duration<double>(now - last).count(),
        connection.backlog_bytes()));
    previous = current;
    last = now;
    co_await connection.send_message(protocol::MSG_STATUS, protocol::text_bytes(report));
  }
}

}  // namespace tqr::host
