#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The few socket details a blocking test client sees differently on Linux and
// Windows: where the last error of a socket call is kept (errno, or
// WSAGetLastError), which codes mean "timed out" and "interrupted", and how a
// receive time-out is set.
namespace tqr::test {

void clear_socket_error();
int last_socket_error();
bool socket_call_timed_out(int error);
bool socket_call_interrupted(int error);
std::string socket_error_text(int error);
// Bounds each blocking receive on the socket (0: without bound).
void set_socket_receive_timeout(std::intptr_t native_socket, std::chrono::milliseconds timeout);

}  // namespace tqr::test
