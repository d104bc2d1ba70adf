#pragma once

#include <string_view>

namespace tqr::platform {

// Names the calling thread for debuggers and process listings ("TQRShowWindow",
// "TQRHost", ...). Linux keeps at most 15 bytes of it. Best effort: a system that
// cannot name threads leaves the name as it was.
void set_current_thread_name(std::string_view name);

}  // namespace tqr::platform
