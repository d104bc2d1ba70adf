#include "platform/socket_options.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace tqr::platform {

bool set_socket_timeouts(std::intptr_t native_socket, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  const int fd = static_cast<int>(native_socket);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

}  // namespace tqr::platform

namespace tqr::platform {

void block_broken_pipe_signal_on_this_thread() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

}  // namespace tqr::platform

namespace tqr::platform {

bool wait_socket(std::intptr_t native_socket, SocketDirection direction,
                 std::chrono::milliseconds timeout) {
  pollfd entry{};
  entry.fd = static_cast<int>(native_socket);
  entry.events = direction == SocketDirection::read ? POLLIN : POLLOUT;
  const int rc = ::poll(&entry, 1, static_cast<int>(std::max<long long>(timeout.count(), 0)));
  // An interrupted wait is reported as ready: the caller's next call decides.
  return rc != 0;
}

int last_socket_error() {
  return errno;
}

SocketErrorKind classify_socket_error(int code) {
  if (code == EINTR) return SocketErrorKind::interrupted;
  if (code == EAGAIN || code == EWOULDBLOCK) return SocketErrorKind::would_block;
  return SocketErrorKind::other;
}

}  // namespace tqr::platform
