#pragma once

#include <cstdint>
#include <system_error>

namespace tqr::platform {

// Readies a TCP socket that is about to be bound as a listener, before the
// bind. Each system gets the rule that lets a restarted host take its port
// again while keeping a second copy of the program off it:
// - Windows: SO_EXCLUSIVEADDRUSE. SO_REUSEADDR there would let another socket
//   bind the same port while this one listens, and the two would split the
//   incoming connections.
// - Linux: SO_REUSEADDR, which only lets the port be taken again while earlier
//   connections linger in TIME_WAIT; a second listener is still refused.
// Returns the system's error when it refuses the option, else no error.
[[nodiscard]] std::error_code prepare_listener(std::intptr_t native_socket);

}  // namespace tqr::platform
