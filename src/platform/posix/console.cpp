#include "platform/console.h"

#include <unistd.h>

namespace tqr::platform {

bool stdout_is_console() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace tqr::platform
