#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

// A small host that says exactly what a test scripts: a TLS listener on
// 127.0.0.1 with a certificate of its own, and per accepted connection the
// test's script on a thread of its own, speaking hand-written handshake lines
// and frames. It stands in for a misbehaving or an old host, which the real
// RemoteHost can never be: over-long lines, frames at and over each limit,
// unexpected types, silence, odd pings.
namespace tqr::test {

using Json = nlohmann::ordered_json;

struct ScriptedFrame {
  std::uint8_t type = 0;
  std::vector<unsigned char> payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

class ScriptedHost;

class ScriptedConnection {
 public:
  struct Tls;
  ScriptedConnection(std::unique_ptr<Tls> tls, ScriptedHost& host, std::string pairing_key,
                     std::string fingerprint);
  ~ScriptedConnection();

  // The hello a real host sends (protocol 1, this certificate's fingerprint,
  // a fresh nonce, both modes, "stats" and "ping", both codecs) with the
  // members of `changes` put over it; padded by a "pad" member to exactly
  // `line_bytes` bytes before its LF when that is not 0.
  void send_hello(const Json& changes = Json::object(), std::size_t line_bytes = 0);
  // Reads the auth line; answers auth_ok with the right server proof, "jpeg"
  // unless `changes` says otherwise. Records and returns the auth line.
  Json accept_auth(const Json& changes = Json::object());
  // hello and accept_auth together.
  Json handshake(const Json& hello_changes = Json::object(),
                 const Json& ok_changes = Json::object());

  Json read_line();
  void send_line(const Json& object);
  void send_raw(const std::string& bytes);
  void send_message(std::uint8_t type, const std::vector<unsigned char>& payload = {});
  void send_message(std::uint8_t type, const std::string& payload);
  // Only a header, claiming `length` payload bytes.
  void send_header(std::uint8_t type, std::uint32_t length);
  // The next message; nullopt on time-out or end of stream.
  std::optional<ScriptedFrame> read_message(std::chrono::milliseconds timeout);
  // Reads until the viewer closes the connection; false on time-out.
  bool wait_closed(std::chrono::milliseconds timeout);
  void close();

  const std::string& nonce() const { return nonce_; }

 private:
  bool read_exact(unsigned char* data, std::size_t size, std::chrono::milliseconds timeout);

  std::unique_ptr<Tls> tls_;
  ScriptedHost& host_;
  std::string key_;
  std::string fingerprint_;
  std::string nonce_;
};

class ScriptedHost {
 public:
  using Script = std::function<void(ScriptedConnection&)>;

  // `pairing_key` as a user types it; the script runs once per connection.
  ScriptedHost(std::string pairing_key, Script script);
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  std::uint16_t port() const { return port_; }
  std::string fingerprint() const;
  int connections() const { return connections_.load(); }
  // Every auth line received so far, in order.
  std::vector<Json> auth_lines() const;
  // Stops accepting: later connections are refused by the system.
  void stop_listening();

  // For the scripts: records an auth line.
  void record_auth(const Json& auth);

 private:
  void accept_loop();

  TempDir dir_;
  std::string key_;
  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Json> auth_lines_;
  std::vector<int> client_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tqr::test
