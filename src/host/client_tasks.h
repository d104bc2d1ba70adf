#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/access_record.h"
#include "desktop/input.h"

namespace tqr::host {

class ClientConnection;
class FileSendTurns;
class SessionTransfers;
struct DesktopServices;

// Per-client stream counters, fed by the video tasks and read by the stats task
// (all on the loop thread).
struct StreamTotals {
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bytes = 0;
};

// One authenticated client as the host's registry holds it.
struct ClientRecord {
  std::shared_ptr<ClientConnection> connection;
  StreamTotals totals;
  std::string device;
  app::Peer peer;
  std::string video_codec;
  std::set<std::string> features;
  // Files sent to this client take turns (file_transfer.h); made by the first one.
  std::shared_ptr<FileSendTurns> file_turns;
};

// What one connection's client already has of the host's clipboard, so that
// nothing it sent is sent back to it while every other change reaches it once.
// Kept per connection: with several clients, each one gets every change made on
// the host, and what one client sends reaches the others. Loop thread only.
struct ClipboardEcho {
  // The last text put on the clipboard for this client, or sent to it.
  std::optional<std::string> text;
  // desktop::picture_digest of the last picture put on the clipboard for this
  // client, or sent to it.
  std::optional<std::string> image_digest;
  // Clipboard writes for this client started so far, and whether one is
  // running. A poll that overlapped one may have read the client's own change
  // before it was remembered; it looks again at the next round.
  std::uint64_t writes_started = 0;
  bool writing = false;
};

// What the tasks of one connection share besides the connection itself.
struct ClientSession {
  ClientConnection& connection;
  std::string device;
  boost::asio::thread_pool& workers;
  DesktopServices& desktop;
  // Keys, key codes and buttons the client has pressed and not released.
  desktop::HeldInputSet held;
  // File and device-media messages (file_transfer.h); its half-received file
  // is deleted when the receive loop ends.
  SessionTransfers* transfers = nullptr;
  ClipboardEcho clipboard;
};

inline constexpr double KEEPALIVE_SECONDS = 5.0;
inline constexpr double CLIPBOARD_POLL_SECONDS = 0.4;
inline constexpr double STATS_INTERVAL_SECONDS = 2.0;

// "client-input": reads every framed message and acts on it in arrival order.
// Never returns normally. However it ends, keys and buttons the client still
// holds are released.
boost::asio::awaitable<void> handle_input(ClientSession& session);
// "client-clipboard": pushes new host clipboard text or images to the client.
boost::asio::awaitable<void> stream_clipboard(ClientSession& session);
// "client-keepalive": an empty MSG_KEEPALIVE every 5 seconds.
boost::asio::awaitable<void> stream_keepalive(ClientConnection& connection);
// "client-stats": a MSG_STATUS report every 2 seconds.
boost::asio::awaitable<void> stream_stats(ClientConnection& connection, const StreamTotals& totals);

// The MSG_STATUS payload for one interval.
std::string stats_report(const StreamTotals& previous, const StreamTotals& current, double seconds,
                         std::size_t backlog);

// How connection outcomes are told apart and named in log lines.
bool is_disconnect(const std::exception_ptr& error);
std::string error_kind(const std::exception_ptr& error);
std::string error_message(const std::exception_ptr& error);

}  // namespace tqr::host
