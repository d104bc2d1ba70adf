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
#include <cstring>
#include <optional>

#include "app/identity.h"
#include "platform/socket_options.h"
#include "viewer/session_errors.h"

namespace tqr::viewer {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 65536;

std::string openssl_text() {
  char text[256] = "";
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text[0] ? text : "TLS failure";
}

}  // namespace

struct TlsConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // What a failed SSL_read / SSL_write / SSL_connect means. EINTR comes back
  // as nullopt: the call is simply made again.
  std::optional<ConnectionError> failure(int rc, const char* what) {
    const int saved_errno = errno;
    const int error = SSL_get_error(ssl, rc);
    switch (error) {
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return ConnectionError("ConnectionError", "Remote computer disconnected");
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // A blocking socket only says "try again" when its time-out ran out.
        ERR_clear_error();
        if (saved_errno == EINTR) return std::nullopt;
        return ConnectionError("TimeoutError", std::string(what) + " timed out");
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (saved_errno == EINTR) return std::nullopt;
        if (saved_errno == 0) {
          return ConnectionError("ConnectionError", "Remote computer disconnected");
        }
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
          return ConnectionError("TimeoutError", std::string(what) + " timed out", saved_errno);
        }
        return ConnectionError("OSError", std::strerror(saved_errno), saved_errno);
      default:
        return ConnectionError("SSLError", openssl_text());
    }
  }
};

TlsConnection::TlsConnection(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), buffer_(READ_BUFFER_BYTES) {}

// Runs only when no thread holds the connection any more, so nothing can be
// shutting it down or reading from it at the same time.
TlsConnection::~TlsConnection() = default;

std::shared_ptr<TlsConnection> TlsConnection::open(const std::string& host, int port,
                                                   std::chrono::milliseconds timeout,
                                                   const std::function<bool()>& stopped) {
  auto impl = std::make_unique<Impl>();
  tcp::resolver resolver(impl->io);
  boost::system::error_code result = asio::error::would_block;
  bool done = false;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(host, std::to_string(port),
                         [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                           if (ec) {
                             result = ec;
                             done = true;
                             return;
                           }
                           endpoints = r;
                           asio::async_connect(
                               impl->socket, endpoints,
                               [&](const boost::system::error_code& e, const tcp::endpoint&) {
                                 result = e;
                                 done = true;
                               });
                         });
  const auto deadline = Clock::now() + timeout;
  while (!done) {
    impl->io.run_for(std::chrono::milliseconds(100));
    if (done) break;
    if (stopped && stopped()) {
      resolver.cancel();
      boost::system::error_code ignored;
      impl->socket.close(ignored);
      impl->io.run();
      throw ConnectionError("ConnectionError", "Connection cancelled");
    }
    if (Clock::now() >= deadline) {
      resolver.cancel();
      boost::system::error_code ignored;
      impl->socket.close(ignored);
      impl->io.run();
      throw ConnectionError("TimeoutError", "timed out");
    }
  }
  if (result) throw ConnectionError("OSError", result.message(), result.value());
  // Asio left the socket non-blocking for its asynchronous connect; every later
  // call is a blocking one bounded by the socket's time-outs.
  boost::system::error_code ec;
  impl->socket.non_blocking(false, ec);
  impl->socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::shared_ptr<TlsConnection>(new TlsConnection(std::move(impl)));
  connection->peer_ip_ = connection->impl_->socket.remote_endpoint(ec).address().to_string();
  return connection;
}

std::intptr_t TlsConnection::native_handle() const {
  return static_cast<std::intptr_t>(const_cast<tcp::socket&>(impl_->socket).native_handle());
}

void TlsConnection::set_timeout(std::chrono::milliseconds timeout) {
  platform::set_socket_timeouts(native_handle(), timeout);
}

void TlsConnection::handshake(const std::string& server_name) {
  platform::block_broken_pipe_signal_on_this_thread();
  impl_->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl_->ctx) throw ConnectionError("SSLError", openssl_text());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_NONE, nullptr);
  // A host that goes away without a TLS close (the usual way) is an end of
  // stream like any other, not a TLS error.
  SSL_CTX_set_options(impl_->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  impl_->ssl = SSL_new(impl_->ctx);
  if (!impl_->ssl) throw ConnectionError("SSLError", openssl_text());
  // Writes are whole: SSL_write returns only when every byte went out.
  SSL_set_mode(impl_->ssl, SSL_MODE_AUTO_RETRY);
  SSL_set_fd(impl_->ssl, static_cast<int>(native_handle()));
  boost::system::error_code not_an_address;
  asio::ip::make_address(server_name, not_an_address);
  if (!server_name.empty() && not_an_address) {
    SSL_set_tlsext_host_name(impl_->ssl, server_name.c_str());
  }
  for (;;) {
    if (shut_down_) throw ConnectionError("ConnectionError", "Remote computer disconnected");
    errno = 0;
    const int rc = SSL_connect(impl_->ssl);
    if (rc == 1) return;
    if (auto error = impl_->failure(rc, "TLS handshake")) throw *error;
  }
}

std::string TlsConnection::peer_fingerprint() const {
  X509* certificate = SSL_get1_peer_certificate(impl_->ssl);
  if (!certificate) throw ConnectionError("SSLError", "Remote computer sent no certificate");
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  X509_free(certificate);
  if (length <= 0) throw ConnectionError("SSLError", "Remote certificate cannot be read");
  std::string fingerprint = app::sha256_fingerprint(
      std::span<const unsigned char>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return fingerprint;
}

std::size_t TlsConnection::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    errno = 0;
    const int rc =
        SSL_read(impl_->ssl, buffer_.data() + end_,
                 static_cast<int>(std::min<std::size_t>(buffer_.size() - end_, 1 << 30)));
    if (rc > 0) {
      end_ += static_cast<std::size_t>(rc);
      return static_cast<std::size_t>(rc);
    }
    if (auto error = impl_->failure(rc, "read")) throw *error;
  }
}

std::string TlsConnection::read_line(std::size_t max_bytes) {
  std::string line;
  for (;;) {
    const auto* start = buffer_.data() + begin_;
    const auto* stop = buffer_.data() + end_;
    const auto* lf = std::find(start, stop, static_cast<unsigned char>('\n'));
    const std::size_t take = static_cast<std::size_t>(lf - start) + (lf != stop ? 1 : 0);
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
      if (e.kind() == "ConnectionError") {
        throw ConnectionError("ConnectionError", "Invalid server handshake");
      }
      throw;
    }
  }
}

void TlsConnection::read_exact(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      // A large payload goes straight into its destination, without the buffer.
      if (out.size() - done >= buffer_.size()) {
        errno = 0;
        const int rc =
            SSL_read(impl_->ssl, out.data() + done,
                     static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 30)));
        if (rc > 0) {
          done += static_cast<std::size_t>(rc);
        } else if (auto error = impl_->failure(rc, "read")) {
          throw *error;
        }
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

void TlsConnection::write_all(std::span<const unsigned char> bytes) {
  platform::block_broken_pipe_signal_on_this_thread();
  if (bytes.empty()) return;
  for (;;) {
    if (shut_down_) throw ConnectionError("OSError", "Connection closed", EPIPE);
    errno = 0;
    const int rc = SSL_write(impl_->ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (rc > 0) return;
    if (auto error = impl_->failure(rc, "write")) throw *error;
  }
}

// Asio's shutdown only passes the handle to the system; it changes nothing in
// the socket object, so it may run beside the reader and the writer.
void TlsConnection::shutdown() noexcept {
  shut_down_ = true;
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace tqr::viewer
