#include "platform/socket_queue.h"

#include <sys/ioctl.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace tqr::platform {

std::size_t socket_unsent_bytes(std::intptr_t native_socket) {
#if defined(SIOCOUTQ)
  int queued = 0;
  if (::ioctl(static_cast<int>(native_socket), SIOCOUTQ, &queued) == 0 && queued > 0) {
    return static_cast<std::size_t>(queued);
  }
#else
  (void)native_socket;
#endif
  return 0;
}

bool socket_unsent_bytes_known() {
#if defined(SIOCOUTQ)
  return true;
#else
  return false;
#endif
}

}  // namespace tqr::platform
