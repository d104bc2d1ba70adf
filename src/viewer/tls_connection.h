#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/frame.h"

// The viewer's TLS connection to one host: TCP with a time-out, TLS 1.2 or
// later without chain or name checks (trust comes from the pinned
// fingerprint), a buffered reader and whole-message writes.
//
// Thread rule: one thread reads (the run) and, once authentication is over,
// one other thread writes (the sender). OpenSSL does not allow one SSL object
// to be used by two threads at once, so the socket is non-blocking and every
// OpenSSL call is made under the connection's lock; a thread that has to wait
// for the socket waits outside the lock (poll), so a reader waiting for the
// host never holds up a writer, nor the other way round. shutdown() may be
// called from any thread at any time: it ends a wait at once. The socket
// itself is closed only when the last owner lets go, so no thread ever uses a
// closed (and reused) handle.
namespace tqr::viewer {

class TlsConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves `host` and opens TCP within `timeout`, giving up early once
  // `stopped` returns true (asked every 100 ms); a name look-up that takes
  // longer is left behind, not waited for. Throws ConnectionError
  // ("TimeoutError" for the time-out, "OSError" with the system's code otherwise).
  static std::shared_ptr<TlsConnection> open(const std::string& host, int port,
                                             std::chrono::milliseconds timeout,
                                             const std::function<bool()>& stopped);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The remote address as text ("100.101.102.103").
  const std::string& peer_ip() const { return peer_ip_; }

  // Bounds every later wait for the socket (zero: no bound): a read that gets
  // nothing for this long, or a write the host does not take for this long,
  // fails with ConnectionError("TimeoutError").
  void set_wait_limit(std::chrono::milliseconds limit);
  // Every wait also ends at `deadline` (nullopt: none), however it goes: one
  // bound for a whole exchange, which a host sending a byte at a time cannot
  // stretch.
  void set_deadline(std::optional<Clock::time_point> deadline);

  // The TLS handshake. `server_name` goes out as SNI when it is a name (an IP
  // address sends none). Throws ConnectionError ("SSLError", "TimeoutError", ...).
  void handshake(const std::string& server_name);

  // SHA-256 of the host certificate's DER bytes in the advertised form
  // (upper-case hex pairs joined by ":").
  std::string peer_fingerprint() const;

  // One line, LF included, of at most `max_bytes` bytes (LF included); the LF
  // is not returned. Throws ConnectionError("ConnectionError", "Invalid server
  // handshake") for an end of stream before it or a longer line.
  std::string read_line(std::size_t max_bytes);

  // Exactly `out.size()` bytes. End of stream: ConnectionError "Remote computer
  // disconnected"; a time-out: ConnectionError("TimeoutError").
  void read_exact(std::span<unsigned char> out);

  // The next message from the host: its header, judged by
  // protocol::accept_header before any payload byte is read (MessageError),
  // then its payload. The message lives in the connection and stays valid
  // until the next call, so a stream of frames reuses one buffer.
  const protocol::Message& read_message();
  // Headers read by read_message, and when the last one arrived.
  std::uint64_t headers_read() const { return headers_read_; }
  std::optional<Clock::time_point> last_header_at() const { return last_header_at_; }

  // All of `bytes` in one TLS write, so a message's header and payload leave
  // together.
  void write_all(std::span<const unsigned char> bytes);
  // One framed message.
  void write_message(std::uint8_t type, std::span<const unsigned char> payload);

  // Shuts both directions down, ending any wait; any thread, any number of times.
  void shutdown() noexcept;
  bool is_shut_down() const { return shut_down_.load(); }

  // The native socket (tests and the measurements).
  std::intptr_t native_handle() const;

  struct Impl;

 private:
  explicit TlsConnection(std::unique_ptr<Impl> impl);
  std::size_t fill();  // reads what is there into the buffer; returns how much
  // Makes one OpenSSL call under the lock until it succeeds, waiting for the
  // socket between tries. Returns the call's positive result.
  template <typename Call>
  int call_ssl(const char* what, Call call);
  void wait_for_socket(bool for_write, const char* what);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex ssl_mutex_;  // held over every OpenSSL call on the connection
  std::string peer_ip_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  protocol::Message message_;
  std::uint64_t headers_read_ = 0;
  std::optional<Clock::time_point> last_header_at_;
  std::atomic<std::int64_t> wait_limit_ms_{0};
  std::atomic<Clock::rep> deadline_{0};  // 0: none
  std::atomic<bool> shut_down_{false};
};

}  // namespace tqr::viewer
