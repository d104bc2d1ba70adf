#include "platform/host_name.h"

#include <unistd.h>

#include <climits>
#include <string>

namespace tqr::platform {

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "localhost";
  return buffer;
}

}  // namespace tqr::platform
