#pragma once

#include <string_view>

namespace tqr::platform {

// The line break of the text files this program writes itself for people to
// open with the system's own tools (the JSON files of app/json_file.h and the
// access record): CR LF on Windows. The technical log's lines end as spdlog
// ends them.
#ifdef _WIN32
inline constexpr std::string_view LINE_BREAK = "\r\n";
#else
inline constexpr std::string_view LINE_BREAK = "\n";
#endif

}  // namespace tqr::platform
