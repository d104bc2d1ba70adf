#include "platform/listener.h"

namespace tqr::platform {

// Without a known system there is no option to choose; the socket keeps the
// system's defaults.
std::error_code prepare_listener(std::intptr_t) {
  return {};
}

}  // namespace tqr::platform
