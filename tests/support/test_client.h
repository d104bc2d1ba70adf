#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// A client that speaks the host protocol as the headset app does: TCP, TLS
// without chain verification (trust comes from the fingerprint), the JSON-line
// handshake, then framed messages both ways. Blocking, with a receive time-out,
// so tests read like a conversation. Usable from tests and measurement scripts.
namespace tqr::test {

using Json = nlohmann::ordered_json;

struct ReceivedFrame {
  std::uint8_t type = 0;
  std::vector<unsigned char> payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

struct AuthOptions {
  std::string mode = "pairing";  // "pairing" or "tailscale" (any case)
  std::string pairing_key;       // pairing mode: the key as a user would type it
  std::string platform = "android";
  std::string device = "Quest 3S";
  std::int64_t version_code = 41;
  std::string app_version = "1.0";
  std::vector<std::string> video_codecs{"jpeg"};
  std::vector<std::string> features;
  std::optional<Json> previous_disconnect;
  std::optional<std::string> proof_override;  // sent instead of the right proof
};

class TestClient {
 public:
  // Connects TCP and completes TLS. Throws std::runtime_error on failure.
  // `local_address`: the address the connection comes from (another loopback
  // address such as 127.0.0.2 stands in for another computer); empty: the
  // system's choice.
  TestClient(const std::string& host, std::uint16_t port,
             std::chrono::milliseconds receive_timeout = std::chrono::seconds(10),
             const std::string& local_address = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // SHA-256 of the server certificate's DER bytes, upper-case hex pairs joined by ":".
  std::string peer_fingerprint() const;

  // One handshake line as JSON. Throws on time-out, end of stream or bad JSON.
  Json read_line();
  void send_line(const Json& object);
  void send_raw(const std::string& bytes);

  // hello, auth, then auth_ok or auth_error (returned as it came). Checks the
  // hello's fingerprint against the certificate and, on auth_ok in pairing mode,
  // the server proof; throws if either is wrong.
  Json authenticate(const AuthOptions& options);
  const Json& hello() const { return hello_; }

  void send_message(std::uint8_t type, const std::vector<unsigned char>& payload = {});
  void send_message(std::uint8_t type, const std::string& payload);
  // The next framed message; nullopt on time-out. Throws at end of stream.
  std::optional<ReceivedFrame> read_message();
  // Skips messages of other types (keepalives, status) until one of `type` arrives.
  std::optional<ReceivedFrame> read_message_of(std::uint8_t type);
  // True when the host has closed the connection (reads until end of stream or time-out).
  bool wait_closed();

  void set_receive_timeout(std::chrono::milliseconds timeout);
  // Shrinks the socket's receive buffer (before reading slowly).
  void set_receive_buffer(int bytes);
  void close();
  // Ends the connection as a client that was killed does: the socket closes
  // without a TLS close_notify, whatever was half-written stays half. Nothing
  // but the destructor may follow.
  void abort();

 private:
  bool read_exact(unsigned char* data, std::size_t size);  // false on time-out

  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::string pending_;  // bytes read past a handshake line
  Json hello_;
};

}  // namespace tqr::test
