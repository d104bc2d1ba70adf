#include "platform/console.h"

namespace tqr::platform {

bool stdout_is_console() {
  return false;
}

}  // namespace tqr::platform
