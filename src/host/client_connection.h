#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/access_record.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"

namespace tqr::host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// One client's TLS connection: the stream, its write lock and the count of
// bytes still to go out (the ClientRecord, client_record.h, is what the host's
// registry keeps of the client; the ClientSession, client_tasks.h, what its
// tasks share). Lives on the host's loop thread: every member is
// called from there. Several tasks send on it; send_message serialises them
// through an asynchronous write lock, since a TLS stream allows one write at a
// time. One task reads.
class ClientConnection {
 public:
  explicit ClientConnection(TlsStream stream);

  TlsStream& stream() { return stream_; }
  const app::Peer& peer() const { return peer_; }
  // "address:port" for log lines.
  std::string peer_text() const;

  // Writes the 5-byte header and the payload under the write lock and returns
  // once the connection has accepted both. The time a caller spends here
  // includes its wait for the lock.
  asio::awaitable<void> send_message(std::uint8_t type,
                                     std::span<const unsigned char> payload = {});

  // Handshake lines: written before any task exists, so no lock.
  asio::awaitable<void> send_json_line(const protocol::Json& object);
  // One handshake line within `limit`; throws protocol::HandshakeError or a
  // timeout error ("timed out waiting for the auth line").
  asio::awaitable<protocol::Json> read_json_line(std::chrono::steady_clock::duration limit);

  // The next framed message from the client. Its type and length are judged
  // (protocol::accept_header, with the host's texts) before a byte of the
  // payload is read; throws protocol::MessageError for a refused header.
  asio::awaitable<protocol::Message> read_message();

  // Bytes accepted by send_message and not yet handed to the network: the
  // messages waiting for the lock, the one being written, the bytes a sender
  // queued for later (add_queued_bytes), and the socket's own unsent queue
  // where the system can tell. Where it cannot (Windows), the socket's send
  // buffer is bounded to HIDDEN_SEND_BUFFER_BYTES instead, so that what the
  // count misses stays small and a slow reader soon holds up the writes.
  std::size_t backlog_bytes() const;
  static constexpr int HIDDEN_SEND_BUFFER_BYTES = 262144;

  // A sender that keeps messages of its own waiting to be sent (the H.264
  // stream's access units) counts them here from the moment it queues them
  // until it hands them to send_message, which counts them from then on.
  void add_queued_bytes(std::size_t bytes) { pending_bytes_ += bytes; }
  void remove_queued_bytes(std::size_t bytes) { pending_bytes_ -= bytes; }

  // Measures as on a system that cannot count the socket's unsent bytes
  // (Windows), on any system: backlog_bytes leaves them out and the socket's
  // send buffer is bounded. For tests.
  void ignore_socket_queue();

  // Closes the socket at once; pending operations end with an error, senders
  // waiting for the write lock included.
  void close();
  // TLS close_notify under the write lock, then close; gives up after
  // `limit`, the wait for the lock included. Never throws.
  asio::awaitable<void> close_gracefully(std::chrono::steady_clock::duration limit);

 private:
  asio::awaitable<void> read_exact(unsigned char* data, std::size_t size);

  TlsStream stream_;
  app::Peer peer_;
  // Capacity one: holding the lock is having the one slot filled.
  asio::experimental::channel<void(boost::system::error_code)> write_lock_;
  std::string leftover_;  // bytes read past the handshake line
  std::size_t pending_bytes_ = 0;
  bool count_socket_queue_ = true;
  bool closed_ = false;
};

}  // namespace tqr::host
