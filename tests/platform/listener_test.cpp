// Listening sockets on the real network stack (loopback), on Linux and under
// Wine: a second listener never shares a port with the first.
#include "platform/listener.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string>

namespace tqr::platform {
namespace {

#ifdef _WIN32
using Native = SOCKET;
const Native NO_SOCKET = INVALID_SOCKET;
void close_native(Native s) {
  ::closesocket(s);
}
int last_error() {
  return ::WSAGetLastError();
}
using OptionValue = BOOL;
#else
using Native = int;
const Native NO_SOCKET = -1;
void close_native(Native s) {
  ::close(s);
}
int last_error() {
  return errno;
}
using OptionValue = int;
#endif

// The program's sockets come from Asio; these tests use the system's own calls
// so that the platform layer is tested on its own (the MinGW build has no Asio).
class TcpSocket {
 public:
  TcpSocket() {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data;
      return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    EXPECT_TRUE(started);
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(socket_, NO_SOCKET);
  }
  explicit TcpSocket(Native accepted) : socket_(accepted) {}
  ~TcpSocket() {
    close();
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  std::intptr_t native() const {
    return static_cast<std::intptr_t>(socket_);
  }

  // The system's error number, 0 when the bind worked.
  int bind(const char* address, std::uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &where.sin_addr);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
      return last_error();
    }
    return 0;
  }
  void listen() {
    ASSERT_EQ(::listen(socket_, 8), 0);
  }
  std::uint16_t port() const {
    sockaddr_in where{};
    socklen_t size = sizeof where;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&where), &size);
    return ntohs(where.sin_port);
  }
  bool connect(std::uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    return ::connect(socket_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
  }
  Native accept() {
    return ::accept(socket_, nullptr, nullptr);
  }
  bool option(int name) const {
    OptionValue value = 0;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket_, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size), 0);
    return value != 0;
  }
  void close() {
    if (socket_ != NO_SOCKET) close_native(socket_);
    socket_ = NO_SOCKET;
  }

 private:
  Native socket_ = NO_SOCKET;
};

TEST(Listener, AskedForTheOptionOfItsSystem) {
  TcpSocket listener;
  ASSERT_FALSE(prepare_listener(listener.native()));
#ifdef _WIN32
  // SO_REUSEADDR would let a second host bind the port and take half the
  // connections; the exclusive option forbids that and excludes reuse.
  EXPECT_TRUE(listener.option(SO_EXCLUSIVEADDRUSE));
  EXPECT_FALSE(listener.option(SO_REUSEADDR));
#else
  EXPECT_TRUE(listener.option(SO_REUSEADDR));
#endif
}

TEST(Listener, ASecondListenerCannotTakeTheSamePort) {
  // The host listens on every interface; a second copy may try the same or
  // the loopback address.
  for (const char* second_address : {"0.0.0.0", "127.0.0.1"}) {
    SCOPED_TRACE(second_address);
    TcpSocket first;
    ASSERT_FALSE(prepare_listener(first.native()));
    ASSERT_EQ(first.bind("0.0.0.0", 0), 0);
    first.listen();

    TcpSocket second;
    ASSERT_FALSE(prepare_listener(second.native()));
    EXPECT_NE(second.bind(second_address, first.port()), 0);
  }
}

TEST(Listener, ThePortIsFreeAgainOnceTheListenerIsClosed) {
  // A restarted host takes its port again, also after it served a connection
  // that it closed itself (the closed connection lingers in TIME_WAIT).
  std::uint16_t port = 0;
  {
    TcpSocket listener;
    ASSERT_FALSE(prepare_listener(listener.native()));
    ASSERT_EQ(listener.bind("127.0.0.1", 0), 0);
    listener.listen();
    port = listener.port();
    TcpSocket client;
    ASSERT_TRUE(client.connect(port));
    TcpSocket served(listener.accept());
    served.close();  // the host's side closes first
  }
  TcpSocket again;
  ASSERT_FALSE(prepare_listener(again.native()));
  EXPECT_EQ(again.bind("127.0.0.1", port), 0);
}

}  // namespace
}  // namespace tqr::platform
