#include "platform/programs.h"

namespace tqr::platform {

// A system without processes or a screen of its own: no program is found.
std::filesystem::path executable_path() {
  return {};
}
std::string program_file_name(std::string_view name) {
  return std::string(name);
}
std::optional<std::filesystem::path> find_on_search_path(std::string_view) {
  return std::nullopt;
}
std::string null_device() {
  return "/dev/null";
}
std::string grab_display() {
  return {};
}

}  // namespace tqr::platform
