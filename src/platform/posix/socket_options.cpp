#include "platform/socket_options.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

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
