#pragma once

#include <chrono>
#include <cstdint>

namespace tqr::platform {

// Bounds every blocking receive and send on a connected socket: a call that
// waits longer fails (Linux: EAGAIN; Windows: WSAETIMEDOUT) instead of
// blocking forever. A zero time-out waits without bound. Returns false when
// the system refused or cannot set it.
bool set_socket_timeouts(std::intptr_t native_socket, std::chrono::milliseconds timeout);

}  // namespace tqr::platform

namespace tqr::platform {

// A write to a connection the peer has closed raises SIGPIPE on Linux, which
// would end the whole process; OpenSSL's socket writes do not ask the system
// to spare it. Blocks the signal for the calling thread for the rest of its
// life, so such a write fails with EPIPE instead. Nothing to do on Windows.
void block_broken_pipe_signal_on_this_thread();

}  // namespace tqr::platform

namespace tqr::platform {

enum class SocketDirection { read, write };

// Waits until a non-blocking socket can be read (or written) without blocking,
// for at most `timeout`; an error or a hang-up on the socket counts as ready
// (the next call on it reports what happened). False when the time ran out.
bool wait_socket(std::intptr_t native_socket, SocketDirection direction,
                 std::chrono::milliseconds timeout);

// The calling thread's last socket error: errno, or WSAGetLastError() on
// Windows, where socket calls leave errno alone.
int last_socket_error();

// What an error number of last_socket_error() means to a caller that retries.
enum class SocketErrorKind { interrupted, would_block, other };
SocketErrorKind classify_socket_error(int code);

}  // namespace tqr::platform
