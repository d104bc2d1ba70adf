#include "platform/programs.h"

#include <system_error>

#include "platform/environment.h"

namespace tqr::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::string program_file_name(std::string_view name) {
  return std::string(name);
}

std::optional<std::filesystem::path> find_on_search_path(std::string_view name) {
  const auto path = environment_variable("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry is the current folder, as for the shell.
    const auto candidate =
        (folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder)) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string null_device() {
  return "/dev/null";
}

std::string grab_display() {
  const auto display = environment_variable("DISPLAY");
  return display && !display->empty() ? *display : ":0";
}

}  // namespace tqr::platform
