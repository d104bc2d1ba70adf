#include "platform/folders.h"

#include "platform/common/env_folders.h"

namespace tqr::platform {

// Without an operating-system interface the folders come from the environment
// alone, following the same rules as on Linux.
std::filesystem::path home_dir() {
  if (auto home = detail::env_text("HOME")) return std::filesystem::path(*home);
  return std::filesystem::current_path();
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

// No way to ask; assume the stream is there. Writing to a missing stream loses
// nothing that the log file does not also hold.
bool has_console_stderr() {
  return true;
}

}  // namespace tqr::platform
