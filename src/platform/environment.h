#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tqr::platform {

// The value of an environment variable as UTF-8 (read through the wide-character
// interface on Windows, so non-ASCII values survive), or absent when it is not set.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace tqr::platform
