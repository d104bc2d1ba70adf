#pragma once

#include <filesystem>

namespace tqr::platform {

// The user's home folder. Windows: USERPROFILE, else the profile folder the
// shell reports. Linux: HOME, else the account's home in the user database.
std::filesystem::path home_dir();

// Where per-user application data lives; the configuration folder is made in it.
// Windows: LOCALAPPDATA, else home\AppData\Local.
// Linux: LOCALAPPDATA when set (so a Windows-style setup can be reproduced),
//   else $XDG_DATA_HOME, else ~/.local/share.
// Empty environment values count as unset.
std::filesystem::path local_app_data_dir();

// The user's Downloads folder: home joined with "Downloads".
std::filesystem::path downloads_dir();

// The machine-wide data folder. Windows: ProgramData, else C:\ProgramData.
// Linux: ProgramData when set, else /var/lib.
std::filesystem::path program_data_dir();

// Whether the process has a standard error stream to write to (a start from a
// console or with a redirected stream), as opposed to a windowed start.
// Windows: GetStdHandle(STD_ERROR_HANDLE) gives a usable handle.
// Linux: file descriptor 2 is open.
bool has_console_stderr();

}  // namespace tqr::platform
