#include "platform/console.h"

#include <unistd.h>

namespace tqr::platform {

// A program started from a terminal inherits its streams.
void attach_parent_console() {}

bool stdout_is_console() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace tqr::platform
