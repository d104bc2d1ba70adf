#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where programs live and how the system names them: what finding a helper
// program (FFmpeg) beside this one or on the search path needs.
namespace tqr::platform {

// The running program's own executable, absolute; empty when the system
// cannot tell. Windows: GetModuleFileNameW. Linux: /proc/self/exe.
std::filesystem::path executable_path();

// The file name of a program called `name`: "name.exe" on Windows, "name" elsewhere.
std::string program_file_name(std::string_view name);

// The first regular file called `name` in a folder of the search path (PATH),
// for systems whose programs are commonly found there; always absent on
// Windows, where programs are looked for beside this one instead.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name);

// The null device as a program's output file argument: "NUL" on Windows,
// "/dev/null" elsewhere.
std::string null_device();

// The display a screen grabber reads: the X display name (DISPLAY, ":0" when
// unset) on X11; empty on systems whose grabber takes the whole desktop.
std::string grab_display();

}  // namespace tqr::platform
