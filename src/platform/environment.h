#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tqr::platform {

// The value of an environment variable as UTF-8 (read through the wide-character
// interface on Windows, so non-ASCII values survive), or absent when it is not set.
std::optional<std::string> environment_variable(std::string_view name);

// Sets an environment variable of this process from UTF-8, or removes it with
// nullopt, so that both environment_variable and the C runtime's getenv see it
// (and child processes inherit it).
void set_environment_variable(std::string_view name, const std::optional<std::string>& value);

// The operating system as a person would name it, with its release and build,
// for diagnostics ("Windows 10.0 build 19045", "Linux 6.1.0-18-amd64 #1 SMP ...").
std::string os_description();

}  // namespace tqr::platform
