#include "platform/listener.h"

#include <winsock2.h>

#include <system_error>

namespace tqr::platform {

std::error_code prepare_listener(std::intptr_t native_socket) {
  // Windows refuses SO_REUSEADDR together with this option, so the caller
  // must not ask for address reuse on top of it.
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

}  // namespace tqr::platform
