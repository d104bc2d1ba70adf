#pragma once

#include <exception>
#include <string>

// How the end of a client connection is told apart and named in log lines:
// the receive loop, the session's task group and the listener all judge the
// same errors.
namespace tqr::host {

// Whether the error only says the connection went away (end of stream, reset,
// closed under a read or under a sender waiting for the write lock, TLS
// errors), as opposed to a fault of the client or of the host.
bool is_disconnect(const std::exception_ptr& error);
// "EndOfStream", "ConnectionReset", "ConnectionClosed", "TlsError",
// "ProtocolError" (a message the host refuses), "HandshakeError", ...
std::string error_kind(const std::exception_ptr& error);
// The error's message; for a system error the code's own message, without
// Boost's location decoration.
std::string error_message(const std::exception_ptr& error);

}  // namespace tqr::host
