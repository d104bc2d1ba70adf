#include "support/scripted_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include "app/identity.h"
#include "app/pairing_key.h"
#include "protocol/proof.h"

namespace tqr::test {

struct ScriptedConnection::Tls {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;
  // The socket is closed by the host once every script has ended, so that no
  // handle is reused while another thread may still shut it down.
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

ScriptedConnection::ScriptedConnection(std::unique_ptr<Tls> tls, ScriptedHost& host,
                                       std::string pairing_key, std::string fingerprint)
    : tls_(std::move(tls)),
      host_(host),
      key_(std::move(pairing_key)),
      fingerprint_(std::move(fingerprint)) {}

ScriptedConnection::~ScriptedConnection() = default;

bool ScriptedConnection::read_exact(unsigned char* data, std::size_t size,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t got = 0;
  while (got < size) {
    if (SSL_pending(tls_->ssl) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{tls_->fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready == 0) return false;
      if (ready < 0 && errno == EINTR) continue;
    }
    const int n = SSL_read(tls_->ssl, data + got, static_cast<int>(size - got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    const int err = SSL_get_error(tls_->ssl, n);
    if (err == SSL_ERROR_WANT_READ) continue;
    throw std::runtime_error("end of stream");
  }
  return true;
}

Json ScriptedConnection::read_line() {
  std::string line;
  unsigned char c = 0;
  for (;;) {
    if (!read_exact(&c, 1, std::chrono::seconds(10))) throw std::runtime_error("no line");
    if (c == '\n') return Json::parse(line);
    line += static_cast<char>(c);
  }
}

void ScriptedConnection::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = SSL_write(tls_->ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) throw std::runtime_error("write failed");
    sent += static_cast<std::size_t>(n);
  }
}

void ScriptedConnection::send_line(const Json& object) {
  send_raw(object.dump(-1, ' ', true) + "\n");
}

void ScriptedConnection::send_hello(const Json& changes, std::size_t line_bytes) {
  nonce_ = "scripted-nonce-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  Json hello{{"type", "hello"},
             {"protocol", 1},
             {"host", "SCRIPTED-PC"},
             {"nonce", nonce_},
             {"width", 1920},
             {"height", 1080},
             {"fingerprint", fingerprint_},
             {"auth_modes", {"tailscale", "pairing"}},
             {"features", {"stats", "ping", "clipboard_image"}},
             {"video_codecs", {"h264", "jpeg"}}};
  for (const auto& [key, value] : changes.items()) hello[key] = value;
  if (line_bytes == 0) return send_line(hello);
  hello["pad"] = "";
  std::string line = hello.dump(-1, ' ', true);
  line.insert(line.size() - 2, std::string(line_bytes - line.size(), 'p'));
  send_raw(line + "\n");
}

Json ScriptedConnection::accept_auth(const Json& changes) {
  Json auth = read_line();
  host_.record_auth(auth);
  const std::string key = app::normalize_pairing_key(key_);
  Json ok{{"type", "auth_ok"},
          {"host", "SCRIPTED-PC"},
          {"host_version", "0.4.28"},
          {"width", 1920},
          {"height", 1080},
          {"fps", 30},
          {"video_codec", "jpeg"},
          {"auth_mode", auth.value("auth_mode", "pairing")},
          {"server_proof", protocol::server_proof(key, nonce_)}};
  for (const auto& [k, value] : changes.items()) ok[k] = value;
  send_line(ok);
  return auth;
}

Json ScriptedConnection::handshake(const Json& hello_changes, const Json& ok_changes) {
  send_hello(hello_changes);
  return accept_auth(ok_changes);
}

void ScriptedConnection::send_header(std::uint8_t type, std::uint32_t length) {
  std::string header(5, '\0');
  header[0] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  send_raw(header);
}

void ScriptedConnection::send_message(std::uint8_t type,
                                      const std::vector<unsigned char>& payload) {
  std::string bytes(5, '\0');
  bytes[0] = static_cast<char>(type);
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  // One copy of the whole block: a byte-wise append of 32 MB takes seconds
  // under ThreadSanitizer and starves the peer's read limit.
  bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  send_raw(bytes);
}

void ScriptedConnection::send_message(std::uint8_t type, const std::string& payload) {
  send_message(type, std::vector<unsigned char>(payload.begin(), payload.end()));
}

std::optional<ScriptedFrame> ScriptedConnection::read_message(std::chrono::milliseconds timeout) {
  unsigned char header[5];
  try {
    if (!read_exact(header, 5, timeout)) return std::nullopt;
    ScriptedFrame frame;
    frame.type = header[0];
    const std::uint32_t length = (std::uint32_t{header[1]} << 24) |
                                 (std::uint32_t{header[2]} << 16) |
                                 (std::uint32_t{header[3]} << 8) | header[4];
    frame.payload.resize(length);
    if (length && !read_exact(frame.payload.data(), length, std::chrono::seconds(10))) {
      return std::nullopt;
    }
    return frame;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

bool ScriptedConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char byte = 0;
  try {
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read_exact(&byte, 1,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()))) {
        return false;
      }
    }
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

void ScriptedConnection::close() {
  ::shutdown(tls_->fd, SHUT_RDWR);
}

ScriptedHost::ScriptedHost(std::string pairing_key, Script script)
    : dir_("tqr-scripted-host"), key_(std::move(pairing_key)), script_(std::move(script)) {
  const auto key_path = dir_.path() / "key.pem";
  const auto cert_path = dir_.path() / "cert.pem";
  app::write_self_signed_identity(key_path, cert_path, "SCRIPTED-PC", {"127.0.0.1"});
  fingerprint_ = app::pem_certificate_fingerprint(cert_path);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, cert_path.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM);
  ctx_ = ctx;
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("scripted host cannot listen");
  }
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHost::~ScriptedHost() {
  stopping_ = true;
  stop_listening();
  {
    std::lock_guard lock(mutex_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& thread : threads_) thread.join();
  for (int fd : client_fds_) ::close(fd);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void ScriptedHost::stop_listening() {
  std::lock_guard lock(mutex_);
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    listener_ = -1;
  }
}

std::string ScriptedHost::fingerprint() const {
  return fingerprint_;
}

std::vector<Json> ScriptedHost::auth_lines() const {
  std::lock_guard lock(mutex_);
  return auth_lines_;
}

void ScriptedHost::record_auth(const Json& auth) {
  std::lock_guard lock(mutex_);
  auth_lines_.push_back(auth);
}

void ScriptedHost::accept_loop() {
  for (;;) {
    int listener = -1;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener < 0 || stopping_) return;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard lock(mutex_);
    client_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      // A script that writes after the viewer has gone must fail, not end
      // the test program with SIGPIPE.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      auto tls = std::make_unique<ScriptedConnection::Tls>();
      tls->fd = fd;
      tls->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(tls->ssl, fd);
      if (SSL_accept(tls->ssl) != 1) {
        ERR_clear_error();
        return;
      }
      ScriptedConnection connection(std::move(tls), *this, key_, fingerprint_);
      try {
        script_(connection);
      } catch (const std::exception&) {
        // The viewer went away in the middle of the script: that is its end.
      }
    });
  }
}

}  // namespace tqr::test
