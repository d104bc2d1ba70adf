#include "platform/console.h"

namespace tqr::platform {

// Nothing to attach to on an unknown system.
void attach_parent_console() {}

bool stdout_is_console() {
  return false;
}

}  // namespace tqr::platform
