#include "support/free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace tqr::test {

int free_port_pair() {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 20000 + static_cast<int>(random() % 40000);
    asio::io_context io;
    boost::system::error_code a, b;
    tcp::acceptor first(io), second(io);
    first.open(tcp::v4(), a);
    first.bind(tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port)), a);
    second.open(tcp::v4(), b);
    second.bind(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port + 1)), b);
    if (!a && !b) return port;
  }
  throw std::runtime_error("no free port pair");
}

bool port_free(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  acceptor.bind({boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
  return !ec;
}

bool port_listening(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
  return !ec;
}

}  // namespace tqr::test
