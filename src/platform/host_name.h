#pragma once

#include <string>

namespace tqr::platform {

// This computer's host name as UTF-8 (the DNS host label on Windows); "localhost"
// when the system cannot tell.
std::string host_name();

}  // namespace tqr::platform
