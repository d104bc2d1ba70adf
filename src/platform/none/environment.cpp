#include "platform/environment.h"

#include <cstdlib>
#include <string>

namespace tqr::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::string os_description() {
  return "unknown";
}

}  // namespace tqr::platform
