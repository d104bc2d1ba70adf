#pragma once

#include <cstddef>
#include <cstdint>

namespace tqr::platform {

// Bytes the system has accepted on a connected TCP socket but not yet sent
// (Linux SIOCOUTQ); 0 where the system cannot say.
std::size_t socket_unsent_bytes(std::intptr_t native_socket);

// Whether socket_unsent_bytes can say at all: false on Windows, which has no
// such query.
bool socket_unsent_bytes_known();

}  // namespace tqr::platform
