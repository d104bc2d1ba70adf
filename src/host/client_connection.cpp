/*
 * Carries one client's TLS stream from the handshake to the close. Incoming bytes may pass through
 * leftover_, which the handshake reader fills and the frame reader empties first, so nothing read
 * too far is lost. Outgoing messages take turns through a one-slot channel, and pending_bytes_
 * counts each from before its wait until its write ends. Handshake lines bypass that lock and must
 * be finished before other tasks send. Closing also ends the senders still waiting for their turn.
 */
#include "host/client_connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/socket_queue.h"
#include "protocol/frame.h"
#include "protocol/message_error.h"

namespace tqr::host {

using namespace asio::experimental::awaitable_operators;

namespace {

// Releases the write lock however the send ends, and takes the message off the backlog.
class WriteGuard {
 public:
  WriteGuard(asio::experimental::channel<void(boost::system::error_code)>& lock,
             std::size_t& pending, std::size_t bytes)
      : lock_(lock), pending_(pending), bytes_(bytes) {}
  ~WriteGuard() {
    pending_ -= bytes_;
    // Taking the element out empties the slot and lets the next waiting sender in. A sender whose
    // wait failed never filled the slot, so without the flag it would free a lock that another one
    // holds.
    if (locked) lock_.try_receive([](boost::system::error_code) {});
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  bool locked = false;

 private:
  asio::experimental::channel<void(boost::system::error_code)>& lock_;
  std::size_t& pending_;
  std::size_t bytes_;
};

app::Peer peer_of(TlsStream& stream) {
  boost::system::error_code ec;
  const auto endpoint = stream.next_layer().remote_endpoint(ec);
  // The lookup fails if the client has already gone; the empty peer then shows as "unknown" in
  // peer_text.
  if (ec) return {};
  return {endpoint.address().to_string(), endpoint.port()};
}

}  // namespace

ClientConnection::ClientConnection(TlsStream stream)
    : stream_(std::move(stream)), peer_(peer_of(stream_)), write_lock_(stream_.get_executor(), 1) {
  if (!platform::socket_unsent_bytes_known()) ignore_socket_queue();
}

void ClientConnection::ignore_socket_queue() {
  count_socket_queue_ = false;
  // A larger buffer than this would hide seconds of video from the backlog on a
  // slow link; this one still carries the top rate at a round trip of 300 ms.
  boost::system::error_code ignored;
  // 262144 bytes per 0.3 s round trip allow roughly 870 kB per second. A refused option is ignored
  // and leaves the buffer as it was.
  stream_.next_layer().set_option(asio::socket_base::send_buffer_size(HIDDEN_SEND_BUFFER_BYTES),
                                  ignored);
}

std::string ClientConnection::peer_text() const {
  if (peer_.address.empty()) return "unknown";
  return peer_.address + ":" + std::to_string(peer_.port);
}

asio::awaitable<void> ClientConnection::send_message(std::uint8_t type,
                                                     std::span<const unsigned char> payload) {
  const auto header = protocol::encode_header(type, static_cast<std::uint32_t>(payload.size()));
  const std::size_t bytes = header.size() + payload.size();
  // Counted before the wait, so the backlog includes messages still queued for the lock: a
  // 100-byte payload adds 105 with its header. The guard takes the same amount off again, also
  // when the wait or the write throws.
  pending_bytes_ += bytes;
  WriteGuard guard(write_lock_, pending_bytes_, bytes);
  co_await write_lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
  guard.locked = true;
  // Header and payload go out in one write under one lock, so no other message can land between
  // them. The payload is not copied: the caller keeps its bytes alive until this returns.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header),
                                                  asio::buffer(payload.data(), payload.size())};
  co_await asio::async_write(stream_, buffers, asio::use_awaitable);
}

asio::awaitable<void> ClientConnection::send_json_line(const protocol::Json& object) {
  const std::string line = protocol::json_line(object);
  co_await asio::async_write(stream_, asio::buffer(line), asio::use_awaitable);
}

asio::awaitable<protocol::Json> ClientConnection::read_json_line(
    std::chrono::steady_clock::duration limit) {
  protocol::HandshakeLineReader reader;
  asio::steady_timer deadline(stream_.get_executor());
  // Set once, before the loop, so the limit covers the whole line and a client sending single
  // bytes cannot extend it.
  deadline.expires_after(limit);
  std::array<char, 4096> chunk;
  while (!reader.complete()) {
    if (leftover_.empty()) {
      // The operator waits for the first success and cancels the other side. With as_tuple a
      // failed read counts as finished too; if it threw instead, the error would surface only
      // after the deadline had run out.
      auto result = co_await (
          stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
          deadline.async_wait(asio::use_awaitable));
      if (result.index() == 1) throw std::runtime_error("timed out waiting for the auth line");
      const auto [ec, n] = std::get<0>(result);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        throw protocol::HandshakeError::invalid_payload();  // an empty read
      }
      if (ec) throw boost::system::system_error(ec);
      leftover_.assign(chunk.data(), n);
    }
    const std::size_t taken = reader.feed(leftover_);
    // What the reader did not take stays for the next line or the first frame: if it takes 60 of
    // 100 bytes, 40 remain.
    leftover_.erase(0, taken);
  }
  co_return reader.object();
}

asio::awaitable<void> ClientConnection::read_exact(unsigned char* data, std::size_t size) {
  // Bytes read along with the handshake come first in the stream, so they are used up before the
  // socket is read. With 3 left over and 5 wanted, 3 are copied and 2 are read.
  const std::size_t from_leftover = std::min(size, leftover_.size());
  if (from_leftover > 0) {
    std::memcpy(data, leftover_.data(), from_leftover);
    leftover_.erase(0, from_leftover);
  }
  if (from_leftover < size) {
    co_await asio::async_read(stream_, asio::buffer(data + from_leftover, size - from_leftover),
                              asio::use_awaitable);
  }
}

asio::awaitable<protocol::Message> ClientConnection::read_message() {
  std::array<unsigned char, protocol::FRAME_HEADER_BYTES> raw;
  co_await read_exact(raw.data(), raw.size());
  const auto header = protocol::decode_header(raw);
  // Throws before the next line allocates a buffer of the length the client claims, so a refused
  // length costs no memory.
  protocol::accept_header(protocol::Receiver::host, header.type, header.length);
  protocol::Message message{header.type, std::vector<unsigned char>(header.length)};
  if (header.length > 0) co_await read_exact(message.payload.data(), message.payload.size());
  co_return message;
}

std::size_t ClientConnection::backlog_bytes() const {
  if (closed_ || !count_socket_queue_) return pending_bytes_;
  // The cast is needed because native_handle() is not a const member; the socket is not changed.
  auto& socket = const_cast<TlsStream&>(stream_).next_layer();
  if (!socket.is_open()) return pending_bytes_;
  return pending_bytes_ +
         platform::socket_unsent_bytes(static_cast<std::intptr_t>(socket.native_handle()));
}

void ClientConnection::close() {
  // From here on backlog_bytes leaves the socket alone and close_gracefully skips the TLS
  // shutdown. Socket errors below are dropped, so closing a connection that is already down does
  // no harm.
  closed_ = true;
  boost::system::error_code ec;
  stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream_.next_layer().close(ec);
  // Closing the channel alone would refuse later senders (channel_closed) but
  // leave those already queued for the lock waiting until their task is
  // cancelled; cancelling first ends them now (channel_cancelled).
  write_lock_.cancel();
  write_lock_.close();
}

asio::awaitable<void> ClientConnection::close_gracefully(
    std::chrono::steady_clock::duration limit) {
  if (!closed_ && stream_.next_layer().is_open()) {
    try {
      asio::steady_timer timer(stream_.get_executor());
      // One expiry serves both waits below: if the lock takes 2 of 5 seconds, 3 remain for the TLS
      // shutdown.
      timer.expires_after(limit);
      // The TLS shutdown writes too, and a sender outside the connection's
      // tasks (a file going out, a device request) may be in the middle of a
      // message: it takes the write lock like every sender. Held to the end,
      // since close() follows.
      const auto locked = co_await (write_lock_.async_send(boost::system::error_code{},
                                                           asio::as_tuple(asio::use_awaitable)) ||
                                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 0 means the lock attempt ended before the timer, and an empty error code that it
      // succeeded. Otherwise the shutdown is skipped, since it could cut into another sender's
      // message.
      if (locked.index() == 0 && !std::get<0>(std::get<0>(locked))) {
        co_await (stream_.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      }
    } catch (...) {
    }
  }
  // Runs after a timeout or an exception too, so the socket is closed whichever way the attempt
  // ended.
  close();
}

}  // namespace tqr::host
