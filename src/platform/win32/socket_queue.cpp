#include "platform/socket_queue.h"

namespace tqr::platform {

// Windows has no query for the unsent bytes of a socket; the host's own queue
// still counts what it holds.
std::size_t socket_unsent_bytes(std::intptr_t) {
  return 0;
}

bool socket_unsent_bytes_known() {
  return false;
}

}  // namespace tqr::platform
