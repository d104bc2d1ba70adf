/*
 * Carries one JSON request and one JSON answer over a loopback connection, with both ends of the
 * exchange implemented here. On the host side the accept loop gives each socket to a handler task,
 * which reads a line under a deadline, checks the token, runs a command and writes the answer
 * before closing. On the client side a blocking call drives a private event loop through connect,
 * write and repeated reads, and hands the bytes to a reader that decides when the line is
 * complete. Failures travel as exceptions on the host, become an "ok": false object on the wire,
 * and turn back into exceptions at the client.
 */
#include "host/control_port.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>

#include "app/config.h"
#include "app/text.h"
#include "host/remote_host.h"
#include "platform/listener.h"
#include "protocol/handshake.h"
#include "protocol/json_payload.h"
#include "protocol/proof.h"

namespace tqr::host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bounds the arrival of the whole line, not each read, so a peer sending one byte at a time gains
// no extra time.
constexpr auto CONTROL_LINE_LIMIT = std::chrono::seconds(10);
constexpr std::size_t CONTROL_READ_PIECE = 4096;

// A refused token: answered, never logged.
class ControlAuthError : public ControlError {
 public:
  ControlAuthError() : ControlError("local control authentication failed") {}
};

// Escaping everything outside ASCII and printing without indentation leaves the final LF as the
// only one, so it can mark the end of the message. Invalid UTF-8 is replaced, where the default
// handler would throw.
std::string compact_line(const Json& object) {
  return object.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

}  // namespace

// A missing token is read as empty text. That is why an empty configured token is refused before
// the comparison: two empty texts would otherwise match.
Json read_control_request(const std::string& line, const std::string& token) {
  if (line.empty() || line.size() > MAX_CONTROL_LINE)
    throw ControlError("invalid handshake payload");
  Json request = protocol::parse_json_object(line, "handshake must be an object");
  const std::string given = protocol::text_member(request, "token").value_or("");
  if (token.empty() || !protocol::constant_time_equal(given, token)) throw ControlAuthError();
  return request;
}

// Held by shared_ptr in the accept loop and in each connection task, so it outlives the listener
// until the last of them ends. What the three callbacks refer to must therefore live until
// finished has run for each started task.
struct ControlListener::State {
  State(const asio::any_io_executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  std::set<std::shared_ptr<tcp::socket>> open;
  Handler handler;
  std::function<void()> started;
  std::function<void()> finished;
};

ControlListener::ControlListener(const asio::any_io_executor& executor, std::uint16_t port,
                                 Handler handler, std::function<void()> started,
                                 std::function<void()> finished)
    : state_(std::make_shared<State>(executor)) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  state_->acceptor.open(endpoint.protocol());
  // Needs the native handle, which exists only after open, and has to be done before bind.
  if (const auto ec =
          platform::prepare_listener(static_cast<std::intptr_t>(state_->acceptor.native_handle())))
    throw boost::system::system_error(boost::system::error_code(ec));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->handler = std::move(handler);
  state_->started = std::move(started);
  state_->finished = std::move(finished);

  // State is passed as a parameter, not captured: parameters are copied into the coroutine's
  // frame, while captures would stay in a closure that is gone when the constructor returns. The
  // inner run lambda follows the same rule.
  auto accept_loop = [](std::shared_ptr<State> state) -> asio::awaitable<void> {
    while (state->acceptor.is_open()) {
      auto [ec, socket] =
          co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) break;
      if (ec) continue;
      // The task and the set share the socket: the handler works on it in
      // place, and close() can still reach it while the handler waits.
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      // Registering the socket and calling started come before the spawn, so close() can reach the
      // connection and the host has counted it before its task can finish.
      state->open.insert(held);
      if (state->started) state->started();
      auto run = [](std::shared_ptr<State> state,
                    std::shared_ptr<tcp::socket> held) -> asio::awaitable<void> {
        co_await state->handler(*held);
      };
      asio::co_spawn(state->acceptor.get_executor(), run(state, held),
                     [state, held](std::exception_ptr error) {
                       state->open.erase(held);
                       if (error) spdlog::debug("Local control connection ended with an error");
                       if (state->finished) state->finished();
                     });
    }
  };
  asio::co_spawn(executor, accept_loop(state_), [](std::exception_ptr) {});
}

ControlListener::~ControlListener() {
  close();
}

// Asks the socket, not the constructor argument, so a listener opened with port 0 reports the port
// the system picked. Gives 0 once the acceptor is closed.
std::uint16_t ControlListener::port() const {
  boost::system::error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void ControlListener::close() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  // Closing only queues the aborted operations' handlers, so no task erases itself from the set
  // during this loop. Each one leaves it later, when its completion runs.
  for (const auto& socket : state_->open) socket->close(ignored);
}

// The socket is borrowed and must outlive the coroutine, while token and dispatch are taken by
// value so they live in its frame across the waits. The catch blocks only fill in response,
// because co_await is not allowed inside a handler; the one write after them serves success and
// failure alike.
asio::awaitable<void> serve_control_connection(
    tcp::socket& socket, std::string token,
    std::function<asio::awaitable<Json>(const Json&)> dispatch) {
  Json response;
  try {
    std::string buffer;
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(CONTROL_LINE_LIMIT);
    // Whichever side finishes first cancels the other: index 0 is the read, index 1 the timer.
    // as_tuple makes errors part of the result, so a failed read also ends the wait.
    auto outcome =
        co_await (asio::async_read_until(socket, asio::dynamic_buffer(buffer, MAX_CONTROL_LINE),
                                         '\n', asio::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The empty text goes out as an empty "error", which ControlResponseReader shows as "local
    // control request failed".
    if (outcome.index() == 1) throw ControlError("");  // no line within the limit
    const auto [ec, length] = std::get<0>(outcome);
    std::string line;
    if (!ec) {
      // length counts up to and including the LF, and the buffer may hold bytes after it. For "{}"
      // plus LF plus "xx" the length is 3 and the line is "{}".
      line = buffer.substr(0, length - 1);
    } else if (ec == asio::error::not_found) {
      throw ControlError("invalid handshake payload");  // over 8192 bytes without a LF
    } else if (ec == asio::error::eof) {
      line = buffer;  // the peer ended its line by closing
    } else if (!socket.is_open()) {
      co_return;  // closed by the host's shutdown: nobody is left to answer
    } else {
      throw boost::system::system_error(ec);
    }
    const Json request = read_control_request(line, token);
    // The deadline covered only the reading; a command may take as long as it needs.
    response = co_await dispatch(request);
  } catch (const ControlAuthError& e) {
    response = Json{{"ok", false}, {"error", e.what()}};
  } catch (const boost::system::system_error& e) {
    const std::string message = app::cut_code_points(e.code().message(), 240);
    spdlog::warn("Local device control request failed: {}", message);
    response = Json{{"ok", false}, {"error", message}};
  } catch (const std::exception& e) {
    const std::string message = app::cut_code_points(e.what(), 240);
    spdlog::warn("Local device control request failed: {}", message);
    response = Json{{"ok", false}, {"error", message}};
  }
  const std::string line = compact_line(response);
  // A peer that has already gone shows up as an ignored error code, not an exception, so the
  // socket is still shut down and closed below.
  co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Must not run on the loop thread of the host it asks, since it blocks and that loop has to
// produce the answer. The time-out applies to each operation separately, so with 8 seconds a slow
// exchange can take longer than 8 in total.
Json local_control_request(const app::HostConfig& config, const Json& request,
                           double timeout_seconds) {
  Json message = Json::object();
  message["token"] = config.control_token;
  for (const auto& [key, value] : request.items()) {
    // A "token" in the caller's request is dropped, so the configured one is what gets sent.
    if (key != "token") message[key] = value;
  }
  const std::string line = compact_line(message);
  // The size includes the LF, as the limit does: 8191 bytes of JSON still fit.
  if (line.size() > MAX_CONTROL_LINE) throw ControlError("local control request is too large");
  // Checked before port + 1 is narrowed to 16 bits below, where 65536 would become 0.
  if (const auto problem = host_port_problem(config.port)) throw ControlError(*problem);

  asio::io_context io;
  tcp::socket socket(io);
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_seconds));
  // Runs one operation on the private loop, giving up after the time-out.
  auto run = [&](auto start) {
    std::optional<boost::system::error_code> result;
    std::size_t transferred = 0;
    // The default for n lets one callback serve connect, which reports only an error, and the
    // reads and writes, which also report a byte count.
    start([&](boost::system::error_code ec, std::size_t n = 0) {
      result = ec;
      transferred = n;
    });
    // The loop counts as stopped once it has run out of work, and would return at once for the
    // next operation without this.
    io.restart();
    io.run_for(limit);
    if (!result) {
      boost::system::error_code ignored;
      // Closing cancels the pending operation, and the second run lets its handler finish while
      // result, transferred and the caller's buffer still exist. Throwing straight away would
      // leave a handler pointing at dead locals.
      socket.close(ignored);
      io.restart();
      io.run();
      throw boost::system::system_error(asio::error::timed_out);
    }
    if (*result) throw boost::system::system_error(*result);
    return transferred;
  };

  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                               static_cast<std::uint16_t>(config.port + 1));
  run([&](auto handler) {
    socket.async_connect(endpoint, [handler](boost::system::error_code ec) { handler(ec); });
  });
  run([&](auto handler) { asio::async_write(socket, asio::buffer(line), handler); });

  ControlResponseReader reader;
  char piece[CONTROL_READ_PIECE];
  for (bool whole = false; !whole;) {
    std::size_t got = 0;
    try {
      got = run([&](auto handler) { socket.async_read_some(asio::buffer(piece), handler); });
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::eof) {
        throw ControlError("local control service closed without a response");
      }
      throw;
    }
    whole = reader.feed(std::string_view(piece, got));
  }
  return reader.response();
}

// With LF counted, 8192 bytes is the longest answer. After 8191 bytes without one it returns
// false; if the next byte is the LF, its index is 8191 and the line is whole, while any other byte
// makes it throw. Once the line is whole, further pieces are ignored.
bool ControlResponseReader::feed(std::string_view piece) {
  if (line_end_ < MAX_CONTROL_LINE) return true;
  received_.append(piece);
  line_end_ = received_.find('\n');
  // The line's own length decides (its LF within the limit), not what else came
  // with it in the same piece: the answer must not depend on how it arrives.
  if (line_end_ < MAX_CONTROL_LINE) return true;
  if (line_end_ != std::string::npos || received_.size() >= MAX_CONTROL_LINE) {
    throw ControlError("local control response is too large");
  }
  return false;
}

Json ControlResponseReader::response() const {
  Json response;
  try {
    response = protocol::parse_json_object(std::string_view(received_).substr(0, line_end_),
                                           "invalid local control response");
  } catch (const protocol::JsonPayloadError&) {
    throw ControlError("invalid local control response");
  }
  // Only the JSON value true counts as success; 1 or "true" is treated as a failure.
  if (!(response.contains("ok") && response["ok"] == true)) {
    std::string error = protocol::text_member(response, "error").value_or("");
    // An exception's text ends at its first NUL: a text that began with one
    // would reach the user as an empty message.
    error.resize(std::min(error.size(), error.find('\0')));
    throw ControlError(error.empty() ? "local control request failed" : error);
  }
  return response;
}

// The empty check comes first so that such a value never reaches integer_member. With a fallback
// of 3600, a value of 0 gives 3600 and 90 stays 90. The sign is not checked here.
std::int64_t control_number(const Json& request, std::string_view key, std::int64_t fallback) {
  if (protocol::text_member(request, key).value_or("").empty()) return fallback;
  const std::int64_t value = protocol::integer_member(request, key, fallback);
  return value == 0 ? fallback : value;
}

// host is captured by reference and used after waits, so it has to outlive each control
// connection.
asio::awaitable<void> answer_local_control(tcp::socket& socket, RemoteHost& host,
                                           std::string token) {
  auto dispatch = [&host](const Json& request) -> asio::awaitable<Json> {
    const std::string command = protocol::text_member(request, "command").value_or("");
    if (command == "clients") {
      Json response = Json::object();
      response["ok"] = true;
      response["clients"] = host.client_list();
      co_return response;
    }
    if (command == "force_jpeg") {
      const std::string device = protocol::text_member(request, "device").value_or("");
      const std::int64_t duration = control_number(request, "duration", 3600);
      const bool reconnect = request.contains("reconnect") && request["reconnect"] == true;
      co_return host.force_jpeg(device, duration, reconnect);
    }
    if (command == "request_device_media") {
      const std::string action = protocol::text_member(request, "action").value_or("");
      const std::string device = protocol::text_member(request, "device").value_or("");
      const std::int64_t duration_ms = control_number(request, "duration_ms", 5000);
      Json entry = co_await host.request_device_media(action, device, duration_ms);
      Json response = Json::object();
      response["ok"] = true;
      // Copies a fixed selection in this order; a key the entry lacks would be sent as null.
      for (const char* key : {"id", "action", "device", "state", "message", "created_at"}) {
        response[key] = entry[key];
      }
      co_return response;
    }
    if (command == "device_request_status") {
      const std::string id = protocol::text_member(request, "id").value_or("");
      const auto entry = host.device_request_status(id);
      if (!entry) throw ControlError("unknown request");
      Json response = Json::object();
      response["ok"] = true;
      // Passes on every field of the entry, so whatever the table adds later, such as path and
      // size on completion, reaches the caller too.
      for (const auto& [key, value] : entry->items()) response[key] = value;
      co_return response;
    }
    throw ControlError("unknown command");
  };
  co_await serve_control_connection(socket, std::move(token), dispatch);
}

}  // namespace tqr::host
