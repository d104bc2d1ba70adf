/*
 * Fixes the application's name and the host version as compile-time string constants.
 */
#pragma once

#include <string_view>

namespace tqr::app {

inline constexpr std::string_view APP_NAME = "Tarvok Quest Remote";
inline constexpr std::string_view HOST_VERSION = "0.4.28";

}  // namespace tqr::app
