/*
 * Turns a caught exception_ptr into the three things a log line needs: whether it is a plain
 * disconnect, a short kind, and a message text. Each function rethrows the stored exception to
 * learn its type, and the two classifiers share system_error_of to reach a Boost error code first.
 * A null pointer is accepted throughout and gives false, "Error" and an empty text.
 */
#include "host/connection_errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "protocol/handshake.h"
#include "protocol/json_payload.h"
#include "protocol/message_error.h"

namespace tqr::host {

namespace asio = boost::asio;

namespace {

// The result points into the exception object itself, so the caller has to hold keep for as long
// as it reads through the pointer. Null means a null error or an exception of another type.
const boost::system::system_error* system_error_of(const std::exception_ptr& error,
                                                   std::exception_ptr& keep) {
  keep = error;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

namespace {

// The write lock of a connection that was closed (by shutdown or force_jpeg)
// fails its waiting senders with the channel's own errors: a closed
// connection, like the aborted operations on its socket.
bool is_closed_write_lock(const boost::system::error_code& code) {
  return code == asio::experimental::error::channel_closed ||
         code == asio::experimental::error::channel_cancelled;
}

}  // namespace

// An error that carries no system error code, such as a protocol or handshake failure, is never a
// disconnect. With TLS the whole OpenSSL category counts, whatever the single code says.
bool is_disconnect(const std::exception_ptr& error) {
  std::exception_ptr keep;
  const auto* system = system_error_of(error, keep);
  if (!system) return false;
  const auto code = system->code();
  if (is_closed_write_lock(code)) return true;
  if (code.category() == asio::error::get_ssl_category() ||
      code == asio::ssl::error::stream_truncated) {
    return true;
  }
  return code == asio::error::eof || code == asio::error::connection_reset ||
         code == asio::error::connection_aborted || code == asio::error::broken_pipe ||
         code == asio::error::operation_aborted || code == asio::error::bad_descriptor ||
         code == asio::error::not_connected || code == asio::error::shut_down;
}

// The names are finer than is_disconnect: not_connected and shut_down count as disconnects there
// but come out as "SystemError" here. A new code needs its own test above that fallback.
std::string error_kind(const std::exception_ptr& error) {
  std::exception_ptr keep;
  if (const auto* system = system_error_of(error, keep)) {
    const auto code = system->code();
    if (code == asio::error::eof) return "EndOfStream";
    if (code == asio::ssl::error::stream_truncated) return "EndOfStream";
    if (code.category() == asio::error::get_ssl_category()) return "TlsError";
    if (code == asio::error::connection_reset) return "ConnectionReset";
    if (code == asio::error::connection_aborted) return "ConnectionAborted";
    if (code == asio::error::broken_pipe) return "BrokenPipe";
    if (code == asio::error::operation_aborted || code == asio::error::bad_descriptor ||
        is_closed_write_lock(code)) {
      return "ConnectionClosed";
    }
    return "SystemError";
  }
  try {
    if (error) std::rethrow_exception(error);
  } catch (const protocol::MessageError&) {
    return "ProtocolError";
  } catch (const protocol::JsonPayloadError&) {
    return "ProtocolError";
  } catch (const protocol::HandshakeError&) {
    return "HandshakeError";
  } catch (...) {
  }
  return "Error";
}

// The system_error handler has to stand first, because that type derives from std::exception and
// would otherwise be reported with its what() text.
std::string error_message(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // The code's own message, without Boost's "location" decoration.
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

}  // namespace tqr::host
