#include "platform/common/env_folders.h"

#include <cstdlib>

namespace tqr::platform::detail {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path xdg_data_home(const std::filesystem::path& home) {
  if (auto value = env_text("XDG_DATA_HOME")) {
    std::filesystem::path path(*value);
    if (path.is_absolute()) return path;
  }
  return home / ".local" / "share";
}

std::filesystem::path env_local_app_data(const std::filesystem::path& home) {
  if (auto value = env_text("LOCALAPPDATA")) return std::filesystem::path(*value);
  return xdg_data_home(home);
}

std::filesystem::path env_program_data() {
  if (auto value = env_text("ProgramData")) return std::filesystem::path(*value);
  return "/var/lib";
}

}  // namespace tqr::platform::detail
