#include "platform/socket_options.h"

namespace tqr::platform {

// Without a known system no time-out can be set.
bool set_socket_timeouts(std::intptr_t, std::chrono::milliseconds) {
  return false;
}

}  // namespace tqr::platform

namespace tqr::platform {

void block_broken_pipe_signal_on_this_thread() {}

}  // namespace tqr::platform
