/*
 * Hides the platform's socket error store and error codes behind one set of functions, chosen at
 * compile time by _WIN32. A caller clears the error, makes its blocking call, and reads the error
 * straight afterwards, before another call can overwrite it. The saved number then goes to the
 * classifying functions, which look only at their argument.
 */
#include "support/socket_errors.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tqr::test {

#ifdef _WIN32

void clear_socket_error() {
  ::WSASetLastError(0);
}
int last_socket_error() {
  return ::WSAGetLastError();
}
bool socket_call_timed_out(int error) {
  return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK;
}
bool socket_call_interrupted(int error) {
  return error == WSAEINTR;
}
std::string socket_error_text(int error) {
  return std::system_category().message(error);
}
void set_socket_receive_timeout(std::intptr_t native_socket, std::chrono::milliseconds timeout) {
  const DWORD value = static_cast<DWORD>(timeout.count());
  ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&value), sizeof value);
}

#else

void clear_socket_error() {
  errno = 0;
}
int last_socket_error() {
  return errno;
}
bool socket_call_timed_out(int error) {
  // A receive that outlasts SO_RCVTIMEO fails on POSIX with EAGAIN or EWOULDBLOCK, not ETIMEDOUT.
  return error == EAGAIN || error == EWOULDBLOCK;
}
bool socket_call_interrupted(int error) {
  return error == EINTR;
}
std::string socket_error_text(int error) {
  return std::strerror(error);
}
void set_socket_receive_timeout(std::intptr_t native_socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The part below a second, in microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

#endif

}  // namespace tqr::test
