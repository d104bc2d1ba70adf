#include "platform/socket_options.h"

#include <winsock2.h>

#include <algorithm>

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

namespace tqr::platform {

bool wait_socket(std::intptr_t native_socket, SocketDirection direction,
                 std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(native_socket);
  entry.events = direction == SocketDirection::read ? POLLRDNORM : POLLWRNORM;
  const int rc = ::WSAPoll(&entry, 1, static_cast<INT>(std::max<long long>(timeout.count(), 0)));
  return rc != 0;
}

// OpenSSL's socket reads and writes fail with the Winsock error, never errno.
int last_socket_error() {
  return ::WSAGetLastError();
}

SocketErrorKind classify_socket_error(int code) {
  if (code == WSAEINTR) return SocketErrorKind::interrupted;
  if (code == WSAEWOULDBLOCK) return SocketErrorKind::would_block;
  return SocketErrorKind::other;
}

}  // namespace tqr::platform
