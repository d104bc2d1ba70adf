#include "platform/host_name.h"

namespace tqr::platform {

std::string host_name() {
  return "localhost";
}

}  // namespace tqr::platform
