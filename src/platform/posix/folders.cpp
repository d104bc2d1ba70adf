#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/common/env_folders.h"

namespace tqr::platform {

std::filesystem::path home_dir() {
  if (auto home = detail::env_text("HOME")) return std::filesystem::path(*home);
  // No HOME (a service or a stripped environment): ask the user database.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::filesystem::path("/");
}

std::filesystem::path local_app_data_dir() {
  return detail::env_local_app_data(home_dir());
}

std::filesystem::path downloads_dir() {
  return home_dir() / "Downloads";
}

std::filesystem::path program_data_dir() {
  return detail::env_program_data();
}

bool has_console_stderr() {
  return ::fcntl(STDERR_FILENO, F_GETFD) != -1;
}

}  // namespace tqr::platform
