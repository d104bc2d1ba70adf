// How the viewer's connection names the ways a host can fail it: silence, a
// clean end, a reset. Built for Windows too and run under Wine, where a socket
// error is Winsock's and not the C library's.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "viewer/session_errors.h"
#include "viewer/tls_connection.h"

namespace tqr::viewer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

enum class HostDoes { stays_silent, closes, resets };

// A plain TCP listener on loopback that accepts one connection and then does
// what the case says; it never speaks TLS.
class BareHost {
 public:
  explicit BareHost(HostDoes what)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, what] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      // Only once the viewer's side has opened: a reset before that would
      // fail the connect itself.
      go_.get_future().wait();
      boost::system::error_code ignored;
      if (what == HostDoes::resets) socket.set_option(asio::socket_base::linger(true, 0), ignored);
      if (what != HostDoes::stays_silent) socket.close(ignored);
      acted_.set_value();
      if (what == HostDoes::stays_silent) {
        std::unique_lock lock(mutex_);
        released_changed_.wait(lock, [&] { return released_; });
      }
    });
  }
  ~BareHost() {
    if (!went_) go_.set_value();
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Does what the case says and returns once it is done.
  void act() {
    went_ = true;
    go_.set_value();
    acted_.get_future().wait();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  bool went_ = false;
  std::promise<void> go_;
  std::promise<void> acted_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::thread thread_;
};

TEST(ViewerConnectionErrors, SilenceEndAndResetAreToldApart) {
  const struct {
    const char* what;
    HostDoes host;
    std::string kind;
    std::string message;  // empty: the system's own text, with its code
  } cases[] = {
      {"silence", HostDoes::stays_silent, "TimeoutError", "TLS handshake timed out"},
      {"a clean end", HostDoes::closes, "ConnectionError", "Remote computer disconnected"},
      {"a reset", HostDoes::resets, "OSError", ""},
  };
  for (const auto& c : cases) {
    BareHost host(c.host);
    auto connection = TlsConnection::open("127.0.0.1", host.port(), 5s, {});
    host.act();
    // Let the end or the reset reach this side before the first byte goes out.
    std::this_thread::sleep_for(200ms);
    connection->set_wait_limit(500ms);
    try {
      connection->handshake("127.0.0.1");
      ADD_FAILURE() << c.what << ": the handshake succeeded";
    } catch (const ConnectionError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.what;
      } else {
        ASSERT_TRUE(e.code().has_value()) << c.what << ": " << e.what();
        EXPECT_NE(*e.code(), 0) << c.what;
        EXPECT_NE(std::string(e.what()), "Remote computer disconnected") << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace tqr::viewer
