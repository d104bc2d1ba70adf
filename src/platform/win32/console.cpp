#include "platform/console.h"

#include <io.h>

#include <cstdio>

namespace tqr::platform {

bool stdout_is_console() {
  // A windowed start has no stdout descriptor (-2); _isatty would report an
  // invalid parameter for it rather than say no.
  const int fd = ::_fileno(stdout);
  // A character device: the console window the program was started from.
  return fd >= 0 && ::_isatty(fd) != 0;
}

}  // namespace tqr::platform
