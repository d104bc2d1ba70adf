#include "host/client_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "app/config.h"
#include "protocol/messages.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/user_key.h"

namespace tqr::host {
namespace {

// A host-side connection to a test client over loopback TLS, driven by the test.
struct ConnectionPair {
  ConnectionPair() : config(dir.path()), ssl(asio::ssl::context::tls_server), acceptor(io) {
    ssl.use_certificate_chain_file(config.cert_path.string());
    ssl.use_private_key_file(config.key_path.string(), asio::ssl::context::pem);
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    auto accepted = std::async(std::launch::async, [&] {
      TlsStream stream(acceptor.accept(), ssl);
      stream.handshake(asio::ssl::stream_base::server);
      return stream;
    });
    client = std::make_unique<test::TestClient>("127.0.0.1", acceptor.local_endpoint().port(),
                                                std::chrono::seconds(5));
    connection.emplace(accepted.get());
  }

  test::IsolatedUserKey key;
  test::TempDir dir;
  app::HostConfig config;
  asio::io_context io;
  asio::ssl::context ssl;
  tcp::acceptor acceptor;
  std::unique_ptr<test::TestClient> client;
  std::optional<ClientConnection> connection;
};

TEST(ClientConnection, BacklogRisesWhileTheClientDoesNotReadAndFallsWhenItDoes) {
  ConnectionPair pair;
  const std::vector<unsigned char> chunk(256 * 1024, 0x5a);
  constexpr int MESSAGES = 40;  // 10 MiB: far more than the socket buffers hold
  int sent = 0;
  for (int i = 0; i < MESSAGES; ++i) {
    asio::co_spawn(
        pair.io,
        [&]() -> asio::awaitable<void> {
          co_await pair.connection->send_message(protocol::MSG_FILE_CHUNK, chunk);
          ++sent;
        },
        asio::detached);
  }
  pair.io.run_for(std::chrono::milliseconds(500));
  EXPECT_LT(sent, MESSAGES) << "the writes must be held up by the slow reader";
  const std::size_t stuck = pair.connection->backlog_bytes();
  EXPECT_GT(stuck, 4u * 1024 * 1024) << "queued messages count toward the backlog";

  // The client reads everything; the host's loop drains its queue meanwhile.
  std::thread loop([&] {
    pair.io.restart();
    pair.io.run();
  });
  auto reader = std::async(std::launch::async, [&] {
    int received = 0;
    while (received < MESSAGES) {
      const auto frame = pair.client->read_message();
      if (!frame) break;
      EXPECT_EQ(frame->payload.size(), chunk.size());
      ++received;
    }
    return received;
  });
  EXPECT_EQ(reader.get(), MESSAGES) << "messages arrive whole and in one piece each";
  loop.join();
  EXPECT_EQ(sent, MESSAGES);
  EXPECT_EQ(pair.connection->backlog_bytes(), 0u);
}

TEST(ClientConnection, ConcurrentSendersNeverInterleave) {
  ConnectionPair pair;
  // Three senders with different fillers; each message must arrive intact.
  for (unsigned char filler : {'a', 'b', 'c'}) {
    asio::co_spawn(
        pair.io,
        [&, filler]() -> asio::awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            co_await pair.connection->send_message(protocol::MSG_CLIPBOARD,
                                                   std::vector<unsigned char>(30000, filler));
          }
        },
        asio::detached);
  }
  auto reader = std::async(std::launch::async, [&] {
    int good = 0;
    for (int i = 0; i < 60; ++i) {
      const auto frame = pair.client->read_message();
      if (!frame) break;
      const bool intact = frame->payload.size() == 30000 &&
                          std::all_of(frame->payload.begin(), frame->payload.end(),
                                      [&](unsigned char c) { return c == frame->payload[0]; });
      good += intact;
    }
    return good;
  });
  while (reader.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    pair.io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reader.get(), 60);
}

TEST(ClientConnection, FrameLimitsAreCheckedBeforeThePayload) {
  struct Case {
    std::uint8_t type;
    std::uint32_t length;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {protocol::MSG_PING, 8192, nullptr},
      {protocol::MSG_PING, 8193, "client payload too large"},
      {protocol::MSG_CLIPBOARD, 65536, nullptr},
      {protocol::MSG_FILE_CHUNK, 262145, "client payload too large"},
      {protocol::MSG_FRAME, 0, "unexpected client message"},
      {protocol::MSG_KEEPALIVE, 0, nullptr},
  };
  for (const auto& c : cases) {
    ConnectionPair pair;
    // Only the header is sent for refused lengths: the check must not wait for a payload.
    const bool accepted = c.error == nullptr;
    std::string header{static_cast<char>(c.type), static_cast<char>(c.length >> 24),
                       static_cast<char>(c.length >> 16), static_cast<char>(c.length >> 8),
                       static_cast<char>(c.length)};
    pair.client->send_raw(accepted ? header + std::string(c.length, 'x') : header);
    std::string outcome;
    asio::co_spawn(pair.io, pair.connection->read_frame(), [&](std::exception_ptr e, Frame frame) {
      try {
        if (e) std::rethrow_exception(e);
        outcome = "ok " + std::to_string(frame.payload.size());
      } catch (const std::exception& error) {
        outcome = error.what();
      }
    });
    pair.io.run_for(std::chrono::seconds(3));
    EXPECT_EQ(outcome, accepted ? "ok " + std::to_string(c.length) : std::string(c.error))
        << int(c.type) << " " << c.length;
  }
}

}  // namespace
}  // namespace tqr::host
