#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The viewer's blocking TLS connection to one host: TCP with a time-out, TLS
// 1.2 or later without chain or name checks (trust comes from the pinned
// fingerprint), a buffered reader and whole-message writes.
//
// Thread rule: one thread reads (the run) and, once authentication is over,
// one other thread writes (the sender); OpenSSL keeps the two directions'
// record state apart, and the host never asks for a key update, which would
// make a read write. shutdown() may be called from any thread at any time: it
// ends a blocked read or write at once. The socket itself is closed only when
// the last owner lets go, so no thread ever uses a closed (and reused) handle.
namespace tqr::viewer {

class TlsConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves `host` and opens TCP within `timeout`, giving up early once
  // `stopped` returns true (asked every 100 ms). Throws ConnectionError
  // ("TimeoutError" for the time-out, "OSError" with the system's code otherwise).
  static std::shared_ptr<TlsConnection> open(const std::string& host, int port,
                                             std::chrono::milliseconds timeout,
                                             const std::function<bool()>& stopped);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The remote address as text ("100.101.102.103").
  const std::string& peer_ip() const { return peer_ip_; }

  // Bounds every later read and write (zero: no bound).
  void set_timeout(std::chrono::milliseconds timeout);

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

  // All of `bytes` in one TLS write, so a message's header and payload leave
  // together.
  void write_all(std::span<const unsigned char> bytes);

  // Shuts both directions down, ending any blocked read or write; any thread,
  // any number of times.
  void shutdown() noexcept;
  bool is_shut_down() const { return shut_down_.load(); }

  // The native socket (tests and the measurements).
  std::intptr_t native_handle() const;

  struct Impl;

 private:
  explicit TlsConnection(std::unique_ptr<Impl> impl);
  std::size_t fill();  // reads what is there into the buffer; returns how much

  std::unique_ptr<Impl> impl_;
  std::string peer_ip_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::atomic<bool> shut_down_{false};
};

}  // namespace tqr::viewer
