// Measures the host over loopback TLS, with the real program running headless in
// a child process:
//   1. ping echo round trip through the host against a bare TLS echo server
//      (same client, same run);
//   2. authenticated handshakes per second from one client, and the host's CPU
//      time per handshake;
//   3. 200 connections that never finish TLS plus 200 that never send auth, while
//      a well-behaved client authenticates; the host's memory before, during and
//      after the load.
// Usage: host_measure <path to tarvok-quest-remote> [pings]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/config.h"
#include "headless_host.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Percentiles {
  double median, p95, p99;
};

// Takes the samples by value, so the sort leaves the caller's order alone. The rank is cut down to
// a whole index with no interpolation: for 10000 values, q = 0.99 gives 0.99 * 9999 = 9899.01, so
// v[9899], with 100 values above it. Needs at least one value.
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  return {at(0.5), at(0.95), at(0.99)};
}

// A bare TLS server that echoes each framed message back: the baseline for the ping.
class EchoServer {
 public:
  // Uses the host's own certificate and key, so both sides of the comparison present the same
  // credentials. Binding to port 0 lets the kernel pick a free port, which port() then reports.
  explicit EchoServer(const tqr::app::HostConfig& config)
      : ssl_(asio::ssl::context::tls_server), acceptor_(io_) {
    ssl_.use_certificate_chain_file(config.cert_path.string());
    ssl_.use_private_key_file(config.key_path.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    // Started last: run() returns as soon as it has no work, so the accept loop must already be
    // queued.
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return despite the endless accept loop, and the join keeps the thread from
  // using the members while they are destroyed.
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Without this, Nagle's algorithm could hold back small writes and add its delay to the
      // baseline.
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, echo(asio::ssl::stream<tcp::socket>(std::move(socket), ssl_)),
                     asio::detached);
    }
  }
  // The stream is passed by value so that the coroutine frame owns it for the whole connection.
  // When the client disconnects, the pending read throws, which ends this coroutine alone:
  // asio::detached discards the exception and the accept loop goes on.
  static asio::awaitable<void> echo(asio::ssl::stream<tcp::socket> stream) {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::vector<unsigned char> buffer;
    for (;;) {
      unsigned char header[5];
      co_await asio::async_read(stream, asio::buffer(header), asio::use_awaitable);
      // A header is one type byte, then the payload length as four bytes, highest first: 00 00 01
      // 02 is 256 + 2 = 258.
      const std::size_t length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                                 (std::size_t{header[3]} << 8) | header[4];
      // Header and payload go back in one write, the type byte unchanged; an 8-byte ping makes 13
      // bytes. The buffer lives outside the loop, so its capacity is reused between messages.
      buffer.assign(header, header + 5);
      buffer.resize(5 + length);
      co_await asio::async_read(stream, asio::buffer(buffer.data() + 5, length),
                                asio::use_awaitable);
      co_await asio::async_write(stream, asio::buffer(buffer), asio::use_awaitable);
    }
  }

  // Declared before acceptor_, which is built from it, and so destroyed after it.
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Runs all pings over one connection, with connecting and authentication done before the first
// timing. The echo server knows no auth, so for it authenticate is false and the key goes unused.
std::vector<double> ping_round_trips(std::uint16_t port, int count, bool authenticate,
                                     const std::string& key) {
  tqr::test::TestClient client("127.0.0.1", port);
  if (authenticate) {
    tqr::test::AuthOptions options;
    options.pairing_key = key;
    if (client.authenticate(options).value("type", "") != "auth_ok")
      throw std::runtime_error("auth");
  }
  std::vector<double> rtt;
  rtt.reserve(static_cast<std::size_t>(count));
  const std::vector<unsigned char> payload(8, 0x42);
  for (int i = 0; i < count; ++i) {
    // The next ping leaves only after the last one's reply, so each sample is a single round trip
    // with no queueing behind other pings.
    const auto start = Clock::now();
    client.send_message(6, payload);
    if (!client.read_message_of(6)) throw std::runtime_error("no echo");
    rtt.push_back(ms(Clock::now() - start));
  }
  return rtt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: host_measure <tarvok-quest-remote> [pings]\n";
    return 2;
  }
  const std::filesystem::path program = argv[1];
  const int pings = argc > 2 ? std::atoi(argv[2]) : 10000;
  // Returns once the host's log shows it listening, so clients can connect straight away. The
  // destructor kills the child when main returns.
  tqr::bench::HeadlessHost running(program);
  const auto& config = running.config();
  const std::uint16_t port = running.port();
  const int pid = running.pid();
  const std::string key = config.pairing_key();

  // 1. Ping round trip.
  EchoServer echo(config);
  // The results of both warm-ups are dropped, which keeps first-use costs on either side out of
  // the percentiles.
  ping_round_trips(echo.port(), 200, false, key);  // warm-up
  ping_round_trips(port, 200, true, key);
  const auto bare = percentiles(ping_round_trips(echo.port(), pings, false, key));
  const auto through = percentiles(ping_round_trips(port, pings, true, key));
  std::printf("ping round trip over loopback TLS, %d pings of 8 bytes\n", pings);
  std::printf("  bare TLS echo : median %.3f ms  p99 %.3f ms\n", bare.median, bare.p99);
  std::printf("  through host  : median %.3f ms  p99 %.3f ms\n", through.median, through.p99);
  std::printf("  ratio         : median %.2f  p99 %.2f\n", through.median / bare.median,
              through.p99 / bare.p99);

  // 2. Handshakes per second from one client, and host CPU per handshake.
  const int handshakes = 200;
  // /proc counts CPU time in clock ticks. At 100 ticks per second one step is 10 ms, which spread
  // over 200 handshakes is 0.05 ms each; far fewer handshakes would make the figure coarse.
  const double cpu_before = tqr::bench::cpu_seconds(pid);
  const auto start = Clock::now();
  for (int i = 0; i < handshakes; ++i) {
    // A new client each time, so the wall time covers connecting, TLS, authentication and closing.
    tqr::test::TestClient client("127.0.0.1", port);
    tqr::test::AuthOptions options;
    options.pairing_key = key;
    if (client.authenticate(options).value("type", "") != "auth_ok")
      throw std::runtime_error("auth");
    client.close();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = tqr::bench::cpu_seconds(pid) - cpu_before;
  std::printf(
      "authenticated handshakes: %d in %.2f s = %.1f per second; host CPU %.2f ms per handshake\n",
      handshakes, seconds, handshakes / seconds, 1000.0 * cpu / handshakes);

  // 3. Held connections, twice: memory that stays after the first round but
  // does not grow in the second is the allocator keeping freed pages, not a leak.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Read once, after the pings and handshakes, and printed in both rounds, so the two rounds share
  // one starting point.
  const long rss_start = tqr::bench::rss_kib(pid);
  for (int round = 1; round <= 2; ++round) {
    std::vector<int> raw;
    for (int i = 0; i < 200; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Only sockets that connected are held and counted, so the printed number is the real load,
      // not the 200 attempted.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) raw.push_back(fd);
    }
    std::vector<std::unique_ptr<tqr::test::TestClient>> silent;
    for (int i = 0; i < 200; ++i) {
      silent.push_back(std::make_unique<tqr::test::TestClient>("127.0.0.1", port));
      // Receiving this line shows that TLS is complete, so the connection is held at the stage
      // before auth.
      silent.back()->read_line();  // hello; never answered
    }
    // Started before the client is built, so the time includes its connection and TLS handshake
    // under load.
    const auto good_start = Clock::now();
    {
      tqr::test::TestClient client("127.0.0.1", port);
      tqr::test::AuthOptions options;
      options.pairing_key = key;
      // A failure is printed rather than thrown, so the memory figures of the round still follow.
      const bool ok = client.authenticate(options).value("type", "") == "auth_ok";
      std::printf(
          "round %d under load (%zu TCP-only + %zu TLS-without-auth held): good client %s in %.1f "
          "ms\n",
          round, raw.size(), silent.size(), ok ? "authenticated" : "FAILED",
          ms(Clock::now() - good_start));
    }
    // Must come before the closes below, while both groups are still held open.
    const long rss_load = tqr::bench::rss_kib(pid);
    for (int fd : raw) ::close(fd);
    silent.clear();
    std::this_thread::sleep_for(std::chrono::seconds(12));  // past the 8 s and 10 s limits
    const long rss_end = tqr::bench::rss_kib(pid);
    std::printf(
        "round %d host resident memory: %ld KiB before any load, %ld KiB under load, %ld KiB "
        "after\n",
        round, rss_start, rss_load, rss_end);
  }
  return 0;
}
