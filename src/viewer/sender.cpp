#include "viewer/sender.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/secure_random.h"
#include "desktop/clipboard.h"
#include "platform/socket_options.h"
#include "platform/socket_queue.h"
#include "protocol/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/input_event.h"
#include "protocol/session_messages.h"
#include "viewer/outgoing_files.h"
#include "viewer/run_flag.h"
#include "viewer/session_errors.h"
#include "viewer/tls_connection.h"

namespace tqr::viewer {

namespace {

// How much of a file may wait unsent in the system's send queue; see
// Sender::wait_for_room.
constexpr std::size_t FILE_SEND_AHEAD_BYTES = 1u << 20;

}  // namespace

bool Sender::stopped() const {
  return c_.stop.is_set();
}

void Sender::run() {
  platform::block_broken_pipe_signal_on_this_thread();
  // No host of an earlier run can still say it saved a file.
  c_.files.send_unconfirmed_again();
  try {
    while (!stopped()) {
      // Files left from an earlier run, or chosen between runs, go first.
      send_next_file();
      if (stopped()) return;
      auto item = c_.items.pop(c_.idle_wait);
      if (!item || stopped()) continue;
      if (std::holds_alternative<FileItem>(*item)) continue;  // taken from the list above
      write_item(*item);
    }
  } catch (...) {
    const FailureInfo failure = describe_failure(std::current_exception());
    if (!stopped() && (!c_.first_failure || c_.first_failure())) {
      spdlog::info("Viewer input channel closed: {}: {}", failure.kind, failure.message);
      failure_ = failure;
    }
    c_.stop.raise();
    c_.connection.shutdown();
  }
}

void Sender::write_item(const OutgoingItem& item) {
  std::visit(
      [this](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        auto& connection = c_.connection;
        if constexpr (std::is_same_v<T, InputItem>) {
          const std::string payload = protocol::input_event_payload(value.event);
          // An over-long event is dropped; the ones after it still go.
          if (payload.size() > protocol::MAX_CONTROL_PAYLOAD) return;
          connection.write_message(protocol::MSG_INPUT, protocol::text_bytes(payload));
        } else if constexpr (std::is_same_v<T, ClipboardTextItem>) {
          connection.write_message(protocol::MSG_CLIPBOARD,
                                   protocol::text_bytes(desktop::clipboard_payload(value.text)));
        } else if constexpr (std::is_same_v<T, ClipboardImageItem>) {
          if (value.png.empty() || value.png.size() > protocol::MAX_CLIPBOARD_IMAGE) return;
          connection.write_message(protocol::MSG_CLIPBOARD_IMAGE, value.png);
        } else if constexpr (std::is_same_v<T, PingItem>) {
          connection.write_message(protocol::MSG_PING, protocol::ping_payload(value.sent));
        } else if constexpr (std::is_same_v<T, KeepaliveItem>) {
          connection.write_message(protocol::MSG_KEEPALIVE, {});
        }
        // FileItem and StopItem write nothing.
      },
      item);
}

// Everything queued that is not a file goes out between a file's steps, so
// a large file to a slow host never holds input, pings and keepalives back.
void Sender::write_waiting_items() {
  while (!stopped()) {
    auto item = c_.items.pop_non_file();
    if (!item) return;
    write_item(*item);
  }
}

// Whatever the system still holds unsent is ahead of the next key press in
// the byte stream. A chunk goes out only once less than FILE_SEND_AHEAD_BYTES
// wait there, and input queued meanwhile goes first. A host that stops reading
// (while still sending keepalives) holds this wait no longer than a write.
// Where the system cannot say (Windows), chunks go out as the connection takes them.
void Sender::wait_for_room() {
  const auto limit = TlsConnection::Clock::now() + c_.write_limit;
  while (!stopped() &&
         platform::socket_unsent_bytes(c_.connection.native_handle()) > FILE_SEND_AHEAD_BYTES) {
    if (TlsConnection::Clock::now() >= limit) {
      throw ConnectionError("TimeoutError", "write timed out");
    }
    write_waiting_items();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Sender::send_next_file() {
  const auto entry = c_.files.front();
  if (!entry) return;
  const auto give_up = [&](const std::string& why) {
    // The file goes, the connection stays: nothing of it reached the host.
    c_.files.remove(entry->key);
    spdlog::warn("Viewer could not send {}: {}", entry->name, why);
    c_.progress("Could not send " + entry->name + ": " + why);
  };
  if (entry->tries >= OUTGOING_FILE_TRIES) {
    give_up("the connection ended each time it was sent (" + std::to_string(entry->tries) +
            " times); the remote computer may not have room for it");
    return;
  }
  const bool again = c_.files.mark_started(entry->key);
  if (again) c_.progress("Sending " + entry->name + " again from the start");
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  try {
    size = std::filesystem::file_size(entry->path);
    sha256 = protocol::file_prefix_sha256(entry->path, size, [this] {
      write_waiting_items();
      return !stopped();
    });
  } catch (const protocol::FileTransferError& e) {
    give_up(e.what());
    return;
  } catch (const std::filesystem::filesystem_error& e) {
    give_up(e.code().message());
    return;
  }
  if (!sha256) return;  // the run ends; the file waits for the next one
  // What the META declares is what is sent: a file that grows meanwhile
  // sends its first `size` bytes, which the checksum covers.
  const std::string id = app::random_hex_id();
  c_.connection.write_message(
      protocol::MSG_FILE_META,
      protocol::text_bytes(protocol::file_meta_payload(id, entry->name, size, *sha256)));
  std::ifstream in(entry->path, std::ios::binary);
  std::vector<unsigned char> chunk(protocol::FILE_CHUNK_BYTES);
  std::uint64_t sent = 0;
  while (sent < size) {
    if (stopped()) return;  // cut off: sent again from its start by the next run
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(want));
    if (!in || static_cast<std::size_t>(in.gcount()) != want) {
      // The host holds a partial file it cannot finish: this run cannot go on.
      c_.files.remove(entry->key);
      c_.progress("Could not send " + entry->name + ": it changed while it was being sent");
      throw protocol::file_changed_error(entry->path);
    }
    wait_for_room();
    c_.connection.write_message(protocol::MSG_FILE_CHUNK, std::span(chunk.data(), want));
    sent += want;
    c_.progress("Sending " + entry->name + ": " +
                std::to_string(sent * 100 / std::max<std::uint64_t>(size, 1)) + "%");
    write_waiting_items();
  }
  if (stopped()) return;
  c_.connection.write_message(protocol::MSG_FILE_COMPLETE,
                              protocol::text_bytes(protocol::file_complete_payload(id)));
  // Not delivered yet: written is not saved. The receive loop takes it off
  // the list when the host says it saved it; otherwise the next run sends it
  // again.
  c_.files.sent_whole(entry->key, id);
}

}  // namespace tqr::viewer
