#include "platform/socket_queue.h"

namespace tqr::platform {

// Without a known system there is nothing to ask; the host's own queue
// still counts what it holds.
std::size_t socket_unsent_bytes(std::intptr_t) {
  return 0;
}

bool socket_unsent_bytes_known() {
  return false;
}

}  // namespace tqr::platform
