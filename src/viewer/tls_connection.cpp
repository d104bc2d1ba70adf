/*
 * Opens TCP to a host, runs TLS over it and moves bytes and framed messages across. open() comes
 * first, then handshake(), which creates the SSL object that the reads, the writes and
 * peer_fingerprint() all use. Incoming bytes pass through buffer_ to read_line() and read_exact(),
 * on which read_message() is built; outgoing bytes go through write_all(). Both directions meet in
 * call_ssl(), which makes one OpenSSL call under ssl_mutex_ and waits for the socket without it.
 * The time limits and the shutdown flag are atomics, so they can be set without that lock.
 */
#include "viewer/tls_connection.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "app/identity.h"
#include "platform/socket_options.h"
#include "protocol/message_error.h"
#include "viewer/bounded_wait.h"
#include "viewer/session_errors.h"

namespace tqr::viewer {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Also the threshold in read_exact(): once the buffer is empty, a remainder of at least this many
// bytes bypasses it.
constexpr std::size_t READ_BUFFER_BYTES = 65536;

// Takes the oldest entry of this thread's OpenSSL error queue and discards the rest, so a later
// call does not find a stale one. The result is never empty.
std::string openssl_text() {
  char text[256] = "";
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text[0] ? text : "TLS failure";
}

}  // namespace

// The socket is built on io, so io is declared first and destroyed last. ctx and ssl stay null
// until handshake().
struct TlsConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  // SSL_set_fd only lends the handle to OpenSSL, so freeing ssl leaves the socket open and Asio
  // closes it once, here.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

namespace {

ConnectionError cancelled() {
  return ConnectionError("ConnectionError", "Connection cancelled");
}

}  // namespace

// buffer_ gets its full size here and keeps it; begin_ and end_ mark the bytes not yet taken.
TlsConnection::TlsConnection(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), buffer_(READ_BUFFER_BYTES) {}

// Runs only when no thread holds the connection any more, so nothing can be
// shutting it down or reading from it at the same time.
TlsConnection::~TlsConnection() = default;

std::shared_ptr<TlsConnection> TlsConnection::open(const std::string& host, int port,
                                                   std::chrono::milliseconds timeout,
                                                   const std::function<bool()>& stopped) {
  // One deadline covers look-up and connect together: with a timeout of 5 s and a look-up of 3 s,
  // the connect has 2 s left.
  const auto deadline = Clock::now() + timeout;
  auto impl = std::make_unique<Impl>();
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code not_an_address;
  const auto address = asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    endpoints.emplace_back(address, static_cast<unsigned short>(port));
  } else {
    // The system's look-up has no time limit of its own: a slow DNS answer
    // is bounded by the connect limit and by a stop like the connect itself.
    const auto found = wait_bounded<tcp::resolver::results_type>(
        [host, port] {
          // An abandoned look-up may still be running after open() has returned, so it works on
          // its own io_context and on copies of host and port.
          asio::io_context io;
          tcp::resolver resolver(io);
          boost::system::error_code error;
          auto results = resolver.resolve(host, std::to_string(port), error);
          if (error) throw ConnectionError("OSError", error.message(), error.value());
          return results;
        },
        deadline, stopped);
    // async_connect tries these in order until one accepts.
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  boost::system::error_code result = asio::error::would_block;
  bool done = false;
  asio::async_connect(impl->socket, endpoints,
                      [&](const boost::system::error_code& e, const tcp::endpoint&) {
                        result = e;
                        done = true;
                      });
  while (!done) {
    impl->io.run_for(std::chrono::milliseconds(100));
    if (done) break;
    const bool stop = stopped && stopped();
    if (stop || Clock::now() >= deadline) {
      boost::system::error_code ignored;
      impl->socket.close(ignored);
      // Closing the socket makes the pending connect complete with an error. run() lets its
      // handler finish while result and done, which it refers to, still exist.
      impl->io.run();
      // A stop wins when the deadline has passed as well.
      if (stop) throw cancelled();
      throw ConnectionError("TimeoutError", "timed out");
    }
  }
  if (result) throw ConnectionError("OSError", result.message(), result.value());
  // The socket stays non-blocking, as Asio left it: every OpenSSL call returns
  // at once and the waits are the connection's own (wait_for_socket).
  boost::system::error_code ec;
  impl->socket.non_blocking(true, ec);
  // Small messages leave at once instead of waiting until earlier data is acknowledged.
  impl->socket.set_option(tcp::no_delay(true), ec);
  // The constructor is private, so std::make_shared cannot call it.
  auto connection = std::shared_ptr<TlsConnection>(new TlsConnection(std::move(impl)));
  connection->peer_ip_ = connection->impl_->socket.remote_endpoint(ec).address().to_string();
  return connection;
}

std::intptr_t TlsConnection::native_handle() const {
  return static_cast<std::intptr_t>(const_cast<tcp::socket&>(impl_->socket).native_handle());
}

void TlsConnection::set_wait_limit(std::chrono::milliseconds limit) {
  // Takes effect at the next wait: wait_for_socket() reads the limit once, on entry. Only a value
  // above zero sets a bound.
  wait_limit_ms_ = limit.count();
}

void TlsConnection::set_deadline(std::optional<Clock::time_point> deadline) {
  deadline_ = deadline ? deadline->time_since_epoch().count() : 0;
}

// The earlier bound wins: with a limit of 5000 ms and a deadline 2 s away, the wait times out
// after 2 s. The limit starts afresh with each call, the deadline does not. Call it without
// ssl_mutex_, or the other direction is held up for the whole wait.
void TlsConnection::wait_for_socket(bool for_write, const char* what) {
  auto end = Clock::time_point::max();
  if (const auto limit = wait_limit_ms_.load(); limit > 0) {
    end = Clock::now() + std::chrono::milliseconds(limit);
  }
  if (const auto deadline = deadline_.load(); deadline != 0) {
    end = std::min(end, Clock::time_point(Clock::duration(deadline)));
  }
  for (;;) {
    if (shut_down_) return;  // the next call on the socket reports the end
    const auto now = Clock::now();
    if (now >= end) throw ConnectionError("TimeoutError", std::string(what) + " timed out");
    // Short slices: where a shutdown from another thread does not wake the
    // wait (Windows), the flag still ends it soon.
    const auto slice = std::min<Clock::duration>(end - now, std::chrono::milliseconds(100));
    // Rounded up, because a remainder below 1 ms would otherwise become 0 and the loop would spin
    // until the end is reached.
    if (platform::wait_socket(
            native_handle(),
            for_write ? platform::SocketDirection::write : platform::SocketDirection::read,
            std::chrono::ceil<std::chrono::milliseconds>(slice))) {
      return;
    }
  }
}

// The loop runs `call` again after each wait, so it must pass the same arguments every time.
template <typename Call>
int TlsConnection::call_ssl(const char* what, Call call) {
  for (;;) {
    int rc = 0;
    int error = SSL_ERROR_NONE;
    int system_error = 0;
    std::string ssl_text;
    {
      std::lock_guard lock(ssl_mutex_);
      // SSL_get_error also looks at this thread's error queue, so an old entry could make a plain
      // wait look like a TLS failure.
      ERR_clear_error();
      // Cleared so that an older errno is not taken for the cause of this failure.
      errno = 0;
      rc = call(impl_->ssl);
      if (rc > 0) return rc;
      // Read at once, before another call can change the system's error number.
      system_error = platform::last_socket_error();
      // The answer depends on the state of the SSL object, so it is fetched under the same lock as
      // the call; the other thread could change that state in between.
      error = SSL_get_error(impl_->ssl, rc);
      // OpenSSL's error queue belongs to this thread; read it before another
      // call on it adds to it.
      if (error == SSL_ERROR_SSL) ssl_text = openssl_text();
      ERR_clear_error();
    }
    switch (error) {
      // OpenSSL chooses the direction, not the caller: TLS has messages of its own, so a write may
      // have to read first and a read may have to write.
      case SSL_ERROR_WANT_READ:
        wait_for_socket(false, what);
        // A shutdown makes wait_for_socket() return although the socket may not be ready, so the
        // flag is checked before another try.
        if (shut_down_) throw ConnectionError("ConnectionError", "Remote computer disconnected");
        continue;
      case SSL_ERROR_WANT_WRITE:
        wait_for_socket(true, what);
        if (shut_down_) throw ConnectionError("OSError", "Connection closed", EPIPE);
        continue;
      // The host sent a TLS close. With SSL_OP_IGNORE_UNEXPECTED_EOF a bare TCP close ends up here
      // too.
      case SSL_ERROR_ZERO_RETURN:
        throw ConnectionError("ConnectionError", "Remote computer disconnected");
      case SSL_ERROR_SYSCALL:
        switch (platform::classify_socket_error(system_error)) {
          case platform::SocketErrorKind::interrupted:
            continue;
          case platform::SocketErrorKind::would_block:
            wait_for_socket(false, what);
            continue;
          case platform::SocketErrorKind::other:
            break;
        }
        // No system error here means an end of stream, reported like a TLS close.
        if (system_error == 0) {
          throw ConnectionError("ConnectionError", "Remote computer disconnected");
        }
        throw ConnectionError("OSError", std::system_category().message(system_error),
                              system_error);
      default:
        throw ConnectionError("SSLError", ssl_text.empty() ? "TLS failure" : ssl_text);
    }
  }
}

// Call it once, after open() and before any read or write. On failure ctx and ssl are left to the
// destructor of Impl.
void TlsConnection::handshake(const std::string& server_name) {
  // The handshake writes too, and on POSIX a write to a closed connection raises SIGPIPE, which by
  // default ends the process.
  platform::block_broken_pipe_signal_on_this_thread();
  impl_->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl_->ctx) throw ConnectionError("SSLError", openssl_text());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  // The handshake accepts whatever certificate the host sends, so the caller has to compare
  // peer_fingerprint() with its pin before relying on the host's identity.
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_NONE, nullptr);
  // A host that goes away without a TLS close (the usual way) is an end of
  // stream like any other, not a TLS error.
  SSL_CTX_set_options(impl_->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  impl_->ssl = SSL_new(impl_->ctx);
  if (!impl_->ssl) throw ConnectionError("SSLError", openssl_text());
  SSL_set_fd(impl_->ssl, static_cast<int>(native_handle()));
  boost::system::error_code not_an_address;
  asio::ip::make_address(server_name, not_an_address);
  if (!server_name.empty() && not_an_address) {
    SSL_set_tlsext_host_name(impl_->ssl, server_name.c_str());
  }
  // After an earlier shutdown(), SSL_connect would fail with a system error; this reports a
  // disconnect instead.
  if (shut_down_) throw ConnectionError("ConnectionError", "Remote computer disconnected");
  call_ssl("TLS handshake", [](SSL* ssl) { return SSL_connect(ssl); });
}

std::string TlsConnection::peer_fingerprint() const {
  X509* certificate = nullptr;
  {
    std::lock_guard lock(ssl_mutex_);
    // get1 returns a reference of its own, so the certificate can be used outside the lock and has
    // to be freed below.
    certificate = SSL_get1_peer_certificate(impl_->ssl);
  }
  if (!certificate) throw ConnectionError("SSLError", "Remote computer sent no certificate");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output itself, hence the OPENSSL_free after
  // hashing.
  const int length = i2d_X509(certificate, &der);
  X509_free(certificate);
  if (length <= 0) throw ConnectionError("SSLError", "Remote certificate cannot be read");
  std::string fingerprint = app::sha256_fingerprint(
      std::span<const unsigned char>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return fingerprint;
}

// Both callers take all buffered bytes before they call this, so the positions go back to 0 and
// the whole buffer is free for the read.
std::size_t TlsConnection::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  const int room = static_cast<int>(std::min<std::size_t>(buffer_.size() - end_, 1 << 30));
  unsigned char* into = buffer_.data() + end_;
  const int rc = call_ssl("read", [&](SSL* ssl) { return SSL_read(ssl, into, room); });
  end_ += static_cast<std::size_t>(rc);
  return static_cast<std::size_t>(rc);
}

std::string TlsConnection::read_line(std::size_t max_bytes) {
  std::string line;
  for (;;) {
    const auto* start = buffer_.data() + begin_;
    const auto* stop = buffer_.data() + end_;
    const auto* lf = std::find(start, stop, static_cast<unsigned char>('\n'));
    // The LF is counted and appended with the line, then dropped by pop_back(). Bytes after it
    // stay buffered for the next read.
    const std::size_t take = static_cast<std::size_t>(lf - start) + (lf != stop ? 1 : 0);
    // With max_bytes of 5, "abcd" and its LF just fit, while "abcdef" fails without waiting for an
    // LF.
    if (line.size() + take > max_bytes) {
      throw ConnectionError("ConnectionError", "Invalid server handshake");
    }
    line.append(reinterpret_cast<const char*>(start), take);
    begin_ += take;
    if (lf != stop) {
      line.pop_back();
      return line;
    }
    try {
      fill();
    } catch (const ConnectionError& e) {
      // A shutdown() during the wait has this kind too and gets the same text. Time-outs and
      // system errors pass through unchanged.
      if (e.kind() == "ConnectionError") {
        throw ConnectionError("ConnectionError", "Invalid server handshake");
      }
      throw;
    }
  }
}

// Buffered bytes go first, as they precede whatever is still in the stream. For 200000 bytes with
// 1000 buffered, 1000 are copied, then reads go straight to `out` until fewer than 65536 are
// missing; fill() fetches those and perhaps the start of the next message. An empty `out` reads
// nothing.
void TlsConnection::read_exact(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      // A large payload goes straight into its destination, without the buffer.
      if (out.size() - done >= buffer_.size()) {
        unsigned char* into = out.data() + done;
        // SSL_read takes an int, so one request is capped and the loop asks for the rest.
        const int room = static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 30));
        done += static_cast<std::size_t>(
            call_ssl("read", [&](SSL* ssl) { return SSL_read(ssl, into, room); }));
        continue;
      }
      fill();
    }
    const std::size_t take = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
}

const protocol::Message& TlsConnection::read_message() {
  std::array<unsigned char, protocol::FRAME_HEADER_BYTES> header_bytes{};
  read_exact(header_bytes);
  // Noted before the header is judged, so a refused header counts as well.
  last_header_at_ = Clock::now();
  ++headers_read_;
  const protocol::FrameHeader header = protocol::decode_header(header_bytes);
  protocol::accept_header(protocol::Receiver::viewer, header.type, header.length);
  message_.type = header.type;
  // Comes after accept_header(), so a length refused there never sizes the buffer.
  message_.payload.resize(header.length);
  read_exact(message_.payload);
  return message_;
}

// Without partial writes, OpenSSL reports success only once every byte is
// taken; a write that has to wait is made again with the same bytes.
void TlsConnection::write_all(std::span<const unsigned char> bytes) {
  platform::block_broken_pipe_signal_on_this_thread();
  if (bytes.empty()) return;
  // A writer that comes after shutdown() gets the same error as one that was waiting for room when
  // it happened.
  if (shut_down_) throw ConnectionError("OSError", "Connection closed", EPIPE);
  const int size = static_cast<int>(bytes.size());
  call_ssl("write", [&](SSL* ssl) { return SSL_write(ssl, bytes.data(), size); });
}

void TlsConnection::write_message(std::uint8_t type, std::span<const unsigned char> payload) {
  write_all(protocol::encode_frame(type, payload));
}

// Asio's shutdown only passes the handle to the system; it changes nothing in
// the socket object, so it may run beside the reader and the writer.
void TlsConnection::shutdown() noexcept {
  // Set before the socket is shut down, so a thread woken by that finds the flag and leaves
  // instead of trying again.
  shut_down_ = true;
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace tqr::viewer
