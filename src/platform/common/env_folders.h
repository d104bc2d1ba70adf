#pragma once

// Folder rules shared by the Linux and "none" implementations, which both take
// their folders from the environment in the freedesktop.org manner. Internal to
// the platform layer.

#include <filesystem>
#include <optional>
#include <string>

namespace tqr::platform::detail {

// The variable's value; nullopt when it is unset or empty.
std::optional<std::string> env_text(const char* name);

// $XDG_DATA_HOME when it holds an absolute path (relative values are invalid
// under the base-directory rules and ignored), else home/.local/share.
std::filesystem::path xdg_data_home(const std::filesystem::path& home);

// LOCALAPPDATA when set, else xdg_data_home(home).
std::filesystem::path env_local_app_data(const std::filesystem::path& home);

// ProgramData when set, else /var/lib.
std::filesystem::path env_program_data();

}  // namespace tqr::platform::detail
