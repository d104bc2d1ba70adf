#include "platform/socket_options.h"

#include <thread>
namespace tqr::platform {

// Without a known system no time-out can be set.
bool set_socket_timeouts(std::intptr_t, std::chrono::milliseconds) {
  return false;
}

}  // namespace tqr::platform

namespace tqr::platform {

void block_broken_pipe_signal_on_this_thread() {}

}  // namespace tqr::platform

namespace tqr::platform {

bool wait_socket(std::intptr_t, SocketDirection, std::chrono::milliseconds timeout) {
  std::this_thread::sleep_for(timeout);
  return false;
}

int last_socket_error() {
  return 0;
}

SocketErrorKind classify_socket_error(int) {
  return SocketErrorKind::other;
}

}  // namespace tqr::platform
