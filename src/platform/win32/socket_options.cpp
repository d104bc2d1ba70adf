#include "platform/socket_options.h"

#include <winsock2.h>

namespace tqr::platform {

// Windows takes the time-out as a DWORD of milliseconds. A timed-out call
// leaves the socket in an undefined state; the viewer drops the connection then.
bool set_socket_timeouts(std::intptr_t native_socket, std::chrono::milliseconds timeout) {
  const DWORD value = static_cast<DWORD>(timeout.count());
  const auto socket = static_cast<SOCKET>(native_socket);
  const auto* bytes = reinterpret_cast<const char*>(&value);
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, bytes, sizeof value) == 0 &&
         ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, bytes, sizeof value) == 0;
}

}  // namespace tqr::platform

namespace tqr::platform {

void block_broken_pipe_signal_on_this_thread() {}

}  // namespace tqr::platform
