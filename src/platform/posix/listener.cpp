#include "platform/listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace tqr::platform {

std::error_code prepare_listener(std::intptr_t native_socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) !=
      0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace tqr::platform
