#pragma once

#include <filesystem>

// Opening a file the way the desktop does when the user double-clicks it.
namespace tqr::platform {

// Opens `path` with the application the desktop associates with its type and
// returns at once. True when the request was handed to the system (the
// application itself may still fail later); false when it could not be, or on a
// system without such a facility. Windows: ShellExecuteW "open". Linux:
// xdg-open from the search path, as a child process reaped in the background.
bool open_with_associated_app(const std::filesystem::path& path);

}  // namespace tqr::platform
