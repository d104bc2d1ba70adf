#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/input.h"
#include "host/client_record.h"

namespace tqr::host {

class ClientConnection;
class SessionTransfers;
struct DesktopServices;

// What one connection's client already has of the host's clipboard, so that
// nothing it sent is sent back to it while every other change reaches it once.
// Kept per connection: with several clients, each one gets every change made on
// the host, and what one client sends reaches the others. The clipboard holds
// one thing at a time, so remembering a text forgets the picture and the other
// way round (text, picture, then the same text again: the text goes again).
// Loop thread only.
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

// What the tasks of one connection share besides the connection itself, for as
// long as they run (the ClientRecord, client_record.h, is what outlives them in
// the registry). Loop thread only; blocking work goes to `workers`.
struct ClientSession {
  ClientConnection& connection;
  std::string device;
  boost::asio::thread_pool& workers;
  DesktopServices& desktop;
  // Keys, key codes and buttons the client has pressed and not released.
  desktop::HeldInputSet held;
  // File and device-media messages (file_transfer.h); its half-received file
  // is deleted when the receive loop ends.
  SessionTransfers& transfers;
  ClipboardEcho clipboard;
};

inline constexpr double KEEPALIVE_SECONDS = 5.0;
inline constexpr double STATS_INTERVAL_SECONDS = 2.0;

// The task "client-input": the whole receive loop. Reads every framed message,
// has protocol::dispatch judge and decode it, and acts on it in arrival order
// (input, clipboard, pings, files, device media). Never returns normally.
// However it ends, keys and buttons the client still holds are released and a
// half-received file is deleted.
boost::asio::awaitable<void> receive_client_messages(ClientSession& session);
// "client-clipboard": pushes new host clipboard text or images to the client.
boost::asio::awaitable<void> stream_clipboard(ClientSession& session);
// "client-keepalive": an empty MSG_KEEPALIVE every 5 seconds.
boost::asio::awaitable<void> stream_keepalive(ClientConnection& connection);
// "client-stats": a MSG_STATUS report every 2 seconds.
boost::asio::awaitable<void> stream_stats(ClientConnection& connection, const StreamTotals& totals);

}  // namespace tqr::host
