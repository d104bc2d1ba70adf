#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/helper/child_lines.h"
#include "platform/process.h"

namespace tqr::platform {
namespace {

using namespace std::chrono_literals;

// A listening socket opened the way Asio opens one: without close-on-exec.
int listen_on_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

TEST(ChildProcess, AChildDoesNotKeepTheParentsListeningPortTaken) {
  const int listener = listen_on_loopback(0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  const std::uint16_t port = bound_port(listener);

  ChildProcess child(test::platform_helper(), {"sleep", "120000"});
  char buffer[64];
  ASSERT_GT(child.read_output(buffer, sizeof buffer), 0u);  // "sleeping": it is up

  // The host stops listening while its encoder child still runs; a new start
  // on the same port must find it free.
  ::close(listener);
  const int again = listen_on_loopback(port);
  EXPECT_GE(again, 0) << "port " << port << ": " << std::strerror(errno);
  if (again >= 0) ::close(again);
  child.kill();
  EXPECT_TRUE(child.wait_for(30s).has_value());
}

}  // namespace
}  // namespace tqr::platform
