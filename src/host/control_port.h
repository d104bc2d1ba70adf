#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tqr::app {
class HostConfig;
}

// The loopback control port: one JSON request line with the control token, one
// JSON response line, one request per connection.
namespace tqr::host {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_CONTROL_LINE = 8192;  // LF included
inline constexpr double CONTROL_CLIENT_TIMEOUT = 8.0;

// A control request that failed; its message becomes the response's "error".
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The listener on 127.0.0.1. Each accepted connection runs `handler` as a task
// of its own; `started` and `finished` bracket each task, so the host can wait
// for them when it stops. The listener keeps each socket and lends it to the
// handler, so close() reaches a connection that is still waiting for its line.
// Loop thread only.
class ControlListener {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&)>;

  // Opens 127.0.0.1:port; throws boost::system::system_error.
  ControlListener(const boost::asio::any_io_executor& executor, std::uint16_t port, Handler handler,
                  std::function<void()> started, std::function<void()> finished);
  ~ControlListener();
  std::uint16_t port() const;
  // Stops accepting and closes every control connection still open.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The request of one line (without its LF) that carries `token` as its
// "token". Throws ControlError("invalid handshake payload") for an empty or
// over-long line, ControlError("local control authentication failed") for a
// wrong or missing token (or an empty `token`), and JsonPayloadError for text
// that is not a JSON object.
Json read_control_request(const std::string& line, const std::string& token);

// A request's whole number `key` (a duration): absent, empty, 0 or null all
// mean `fallback`. Throws HandshakeError(bad_integer) for a value that is no
// integer.
std::int64_t control_number(const Json& request, std::string_view key, std::int64_t fallback);

// One control connection: reads the line (10 seconds), checks the token in
// constant time, runs `dispatch` for the request and answers one line.
// `dispatch` returns the success response or throws (ControlError or any
// other error, whose message is sent). A socket closed under it by the
// host's shutdown ends it quietly.
boost::asio::awaitable<void> serve_control_connection(
    boost::asio::ip::tcp::socket& socket, std::string token,
    std::function<boost::asio::awaitable<Json>(const Json&)> dispatch);

class RemoteHost;

// One connection of the loopback control port answered by `host`'s entry
// points ("clients", "force_jpeg", "request_device_media",
// "device_request_status"); `token` is the configured control token.
boost::asio::awaitable<void> answer_local_control(boost::asio::ip::tcp::socket& socket,
                                                  RemoteHost& host, std::string token);

// The client's reading of the control port's answer, as its pieces arrive: the
// first line, at most MAX_CONTROL_LINE bytes with what came with it.
class ControlResponseReader {
 public:
  // Adds the next piece; true once the answer's line is whole, its LF within
  // the first MAX_CONTROL_LINE bytes (more pieces are then not needed).
  // Throws ControlError("local control response is too large") once
  // MAX_CONTROL_LINE bytes came without the line's end.
  bool feed(std::string_view piece);
  // The whole answer: the response object when its "ok" is true. Throws
  // ControlError with its "error" text, or "local control request failed"
  // without one, or "invalid local control response" for a line that is not
  // a JSON object. Only once feed() said the line is whole.
  Json response() const;

 private:
  std::string received_;
  std::size_t line_end_ = std::string::npos;
};

// The client side, for any local program: sends `request` with the token of
// `config` to 127.0.0.1 at its port + 1 and returns the response object.
// Blocking; `timeout_seconds` bounds the connect and every send and receive.
// Throws ControlError with the response's error or the client's own messages
// (host_port_problem's text for a port without a control port), or the
// system error of a failed connect.
Json local_control_request(const app::HostConfig& config, const Json& request,
                           double timeout_seconds = CONTROL_CLIENT_TIMEOUT);

}  // namespace tqr::host
