#include "platform/socket_options.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace tqr::platform {
namespace {

TEST(SocketOptions, ABlockingReceiveEndsAfterTheTimeOut) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(set_socket_timeouts(pair[0], std::chrono::milliseconds(150)));
  char byte = 0;
  const auto before = std::chrono::steady_clock::now();
  const ssize_t n = ::recv(pair[0], &byte, 1, 0);
  const int error = errno;
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(SocketOptions, AWriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
  std::thread([] {
    block_broken_pipe_signal_on_this_thread();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    const ssize_t n = ::write(pair[0], "x", 1);  // SIGPIPE would end the test program
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
  }).join();
}

}  // namespace
}  // namespace tqr::platform
