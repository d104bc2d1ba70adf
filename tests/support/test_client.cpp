/*
 * Plays the client side of a connection with blocking OpenSSL calls over a socket that Asio opens
 * and closes. Construction connects and completes TLS; authenticate() then exchanges JSON lines,
 * after which both sides send frames of a 5-byte header and a payload. Every read goes through
 * read_exact() and every write through send_raw(), which repeat calls cut short by a signal. A
 * time-out before the first byte of a frame is an ordinary result, whereas one inside a frame
 * throws, because the stream position would be lost.
 */
#include "support/test_client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "app/pairing_key.h"
#include "protocol/handshake.h"
#include "protocol/proof.h"
#include "support/socket_errors.h"

namespace tqr::test {

// Owns the connection's resources. The destructor body frees the SSL objects before the members
// go, and the socket goes before the io_context it was built on, since members are destroyed in
// reverse order.
struct TestClient::Tls {
  // Asio only opens and closes the socket (portably); the conversation is
  // blocking OpenSSL calls on its native handle.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
  std::intptr_t fd() { return static_cast<std::intptr_t>(socket.native_handle()); }
};

namespace {

// A call on a socket with a time-out is never restarted after a signal handler
// ran in this thread, whatever SA_RESTART says (seen under load in the H.264
// tests, which start many children): the call is simply made again.
bool interrupted(SSL* ssl, int rc, int saved_error) {
  // SSL_get_error needs the rc of the last call on this ssl, and saved_error must have been taken
  // straight after that call.
  const int err = SSL_get_error(ssl, rc);
  return socket_call_interrupted(saved_error) &&
         (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE);
}

// Takes the oldest entry off OpenSSL's error queue and appends its text to `what`.
std::runtime_error failure(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::runtime_error(what + (buf[0] ? std::string(": ") + buf : std::string()));
}

}  // namespace

TestClient::TestClient(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds receive_timeout, const std::string& local_address)
    : tls_(std::make_unique<Tls>()) {
  // A headset keeps writing until it sees the host's close: a write after it
  // must fail with EPIPE rather than end the test process with SIGPIPE.
#ifdef SIGPIPE
  ::signal(SIGPIPE, SIG_IGN);
#endif
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  const auto found = tcp::resolver(tls_->io).resolve(tcp::v4(), host, std::to_string(port), ec);
  if (ec) throw std::runtime_error("cannot resolve " + host);
  if (!local_address.empty()) {
    tls_->socket.open(tcp::v4());
    // Port 0 leaves the choice of local port to the system. Binding has to come before connecting,
    // so this path opens the socket itself and tries just the first resolved endpoint, while the
    // other branch tries them in turn.
    tls_->socket.bind({boost::asio::ip::make_address_v4(local_address), 0}, ec);
    if (ec) throw std::runtime_error("cannot bind to " + local_address + ": " + ec.message());
    tls_->socket.connect(*found.begin(), ec);
  } else {
    boost::asio::connect(tls_->socket, found, ec);
  }
  if (ec) throw std::runtime_error("cannot connect: " + ec.message());
  tls_->socket.set_option(tcp::no_delay(true), ec);
  // Set before the handshake, so a host that accepts but stays silent cannot block SSL_connect for
  // longer than the time-out per receive.
  set_receive_timeout(receive_timeout);

  tls_->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_NONE, nullptr);
  tls_->ssl = SSL_new(tls_->ctx);
  SSL_set_fd(tls_->ssl, static_cast<int>(tls_->fd()));
  for (;;) {
    clear_socket_error();
    const int rc = SSL_connect(tls_->ssl);
    if (rc == 1) break;
    if (!interrupted(tls_->ssl, rc, last_socket_error())) throw failure("TLS handshake failed");
  }
}

TestClient::~TestClient() = default;

void TestClient::set_receive_timeout(std::chrono::milliseconds timeout) {
  set_socket_receive_timeout(tls_->fd(), timeout);
}

void TestClient::set_receive_buffer(int bytes) {
  boost::system::error_code ec;
  tls_->socket.set_option(boost::asio::socket_base::receive_buffer_size(bytes), ec);
}

std::string TestClient::peer_fingerprint() const {
  // The get1 call hands over a reference of its own, which X509_free gives back once the digest is
  // taken.
  X509* cert = SSL_get1_peer_certificate(tls_->ssl);
  if (!cert) throw std::runtime_error("no server certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  X509_free(cert);
  std::string out;
  char pair[4];
  for (unsigned i = 0; i < size; ++i) {
    // Two digits and the terminator fit in `pair`. The 32 digest bytes give 64 digits and 31
    // colons, 95 characters in all.
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    if (i) out += ':';
    out += pair;
  }
  return out;
}

// Returns true with all `size` bytes, or false when the time-out came before the first of them;
// anything else throws. With 3 of 5 bytes read, a time-out throws, because returning false would
// lose those 3 bytes for the next read.
bool TestClient::read_exact(unsigned char* data, std::size_t size) {
  std::size_t got = 0;
  const std::size_t from_pending = std::min(size, pending_.size());
  std::memcpy(data, pending_.data(), from_pending);
  pending_.erase(0, from_pending);
  got = from_pending;
  while (got < size) {
    clear_socket_error();
    const int n = SSL_read(tls_->ssl, data + got, static_cast<int>(size - got));
    // Saved at once, since the calls below could change the error.
    const int saved_error = last_socket_error();
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    const int err = SSL_get_error(tls_->ssl, n);
    if (interrupted(tls_->ssl, n, saved_error)) continue;
    if ((err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ) &&
        socket_call_timed_out(saved_error)) {
      if (got == 0) return false;
      throw std::runtime_error("time-out in the middle of a message");
    }
    // A TLS close_notify gives ZERO_RETURN; an end without any socket error is reported the same
    // way.
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && saved_error == 0)) {
      throw std::runtime_error("end of stream");
    }
    throw failure("read failed (TLS error " + std::to_string(err) + ", " +
                  socket_error_text(saved_error) + ")");
  }
  return true;
}

// Reads one byte at a time so that nothing after the newline is taken: frames that follow directly
// stay with OpenSSL for read_message(). The time-out bounds each receive, not the whole line.
Json TestClient::read_line() {
  std::string line;
  unsigned char c = 0;
  while (true) {
    if (!read_exact(&c, 1)) throw std::runtime_error("time-out waiting for a handshake line");
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  return Json::parse(line);
}

void TestClient::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    clear_socket_error();
    const int n = SSL_write(tls_->ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    // `sent` is unchanged here, so the retry passes the same buffer and length, as OpenSSL
    // requires of a repeated SSL_write.
    if (n <= 0 && interrupted(tls_->ssl, n, last_socket_error())) continue;
    if (n <= 0) throw failure("write failed");
    sent += static_cast<std::size_t>(n);
  }
}

void TestClient::send_line(const Json& object) {
  // Indent -1 puts the object on one line, and newlines inside strings are escaped, so the
  // appended one is the sole line end. The `true` escapes non-ASCII characters as well.
  send_raw(object.dump(-1, ' ', true) + "\n");
}

Json TestClient::authenticate(const AuthOptions& options) {
  hello_ = read_line();
  if (hello_.value("type", "") != "hello") return hello_;  // blocked: auth_error instead
  if (hello_.value("fingerprint", "") != peer_fingerprint()) {
    throw std::runtime_error("hello fingerprint does not match the certificate");
  }
  const std::string nonce = hello_.value("nonce", "");
  Json auth;
  auth["type"] = "auth";
  auth["protocol"] = 1;
  auth["device"] = options.device;
  auth["version_code"] = options.version_code;
  auth["app_version"] = options.app_version;
  auth["auth_mode"] = options.mode;
  auth["video_codecs"] = options.video_codecs;
  auth["features"] = options.features;
  if (options.previous_disconnect) auth["previous_disconnect"] = *options.previous_disconnect;
  // Normalised in every mode, as the server proof check below uses the key too.
  const std::string key = app::normalize_pairing_key(options.pairing_key);
  // An override is sent whatever the mode, which lets a test offer a wrong proof.
  if (options.proof_override) {
    auth["proof"] = *options.proof_override;
  } else if (options.mode == "pairing" || options.mode == "PAIRING") {
    auth["proof"] = protocol::client_proof(key, nonce);
  } else {
    auth["platform"] = options.platform;
  }
  send_line(auth);
  Json reply = read_line();
  if (reply.value("type", "") == "auth_ok" && reply.value("auth_mode", "") == "pairing" &&
      reply.value("server_proof", "") != protocol::server_proof(key, nonce)) {
    throw std::runtime_error("wrong server proof");
  }
  return reply;
}

void TestClient::send_message(std::uint8_t type, const std::vector<unsigned char>& payload) {
  std::string frame(5, '\0');
  frame[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Length in big-endian order, without the header: 300 payload bytes give 00 00 01 2C.
  frame[1] = static_cast<char>(n >> 24);
  frame[2] = static_cast<char>(n >> 16);
  frame[3] = static_cast<char>(n >> 8);
  frame[4] = static_cast<char>(n);
  // One copy of the whole block: a byte-wise append of 32 MB takes seconds
  // under ThreadSanitizer and starves the peer's read limit.
  frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  send_raw(frame);
}

void TestClient::send_message(std::uint8_t type, const std::string& payload) {
  send_message(type, std::vector<unsigned char>(payload.begin(), payload.end()));
}

std::optional<ReceivedFrame> TestClient::read_message() {
  unsigned char header[5];
  // Nothing of a frame has been read yet, so the caller may simply call again after nullopt.
  if (!read_exact(header, 5)) return std::nullopt;
  ReceivedFrame frame;
  frame.type = header[0];
  const std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                               (std::uint32_t{header[3]} << 8) | header[4];
  frame.payload.resize(length);
  // Here false means the header came but no payload byte did, which is still a broken frame.
  if (length > 0 && !read_exact(frame.payload.data(), length)) {
    throw std::runtime_error("time-out in the middle of a message");
  }
  return frame;
}

// Each frame gets a fresh time-out, so a steady flow of other types can keep this waiting well
// beyond one time-out. Skipped frames are lost to later reads.
std::optional<ReceivedFrame> TestClient::read_message_of(std::uint8_t type) {
  while (auto frame = read_message()) {
    if (frame->type == type) return frame;
  }
  return std::nullopt;
}

bool TestClient::wait_closed() {
  try {
    // Frames that arrive before the close are read and dropped.
    while (read_message()) {
    }
    return false;  // time-out: still open
  } catch (const std::exception&) {
    return true;
  }
}

void TestClient::close() {
  // Sends close_notify while the socket can still write, so it has to precede the TCP shutdown.
  // The handle itself stays open until the destructor.
  if (tls_->ssl) SSL_shutdown(tls_->ssl);
  boost::system::error_code ec;
  tls_->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
}

void TestClient::abort() {
  // Closed as the system closes a killed process's socket: with bytes still
  // unread, the peer gets a reset.
  boost::system::error_code ec;
  tls_->socket.close(ec);
}

}  // namespace tqr::test
