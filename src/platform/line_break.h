#pragma once

#include <string_view>

namespace tqr::platform {

// The line break of text files people open with the system's own tools
// (JSON files, the technical log, the access record): CR LF on Windows.
#ifdef _WIN32
inline constexpr std::string_view LINE_BREAK = "\r\n";
#else
inline constexpr std::string_view LINE_BREAK = "\n";
#endif

}  // namespace tqr::platform
