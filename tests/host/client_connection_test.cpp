/*
 * Tests the host's end of a client connection against a real TLS peer on the loopback interface.
 * The host side consists of coroutines that run only while the test drives the io_context, so a
 * test decides when the host makes progress and when the client reads. Leaving the client idle
 * fills the socket buffers, which is how the tests hold a write halfway and observe the backlog,
 * the write lock and both ways of closing. Frame limits and the classification of connection
 * errors are checked from tables.
 */
#include "host/client_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "app/config.h"
#include "host/connection_errors.h"
#include "protocol/json_payload.h"
#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/user_key.h"

namespace tqr::host {
namespace {

// A host-side connection to a test client over loopback TLS, driven by the test.
struct ConnectionPair {
  // The accept and the TLS handshake block, so they run on another thread while this one connects
  // the client. accepted.get() waits for that thread and rethrows its exception, so the body ends
  // only with an established connection.
  ConnectionPair() : config(dir.path()), ssl(asio::ssl::context::tls_server), acceptor(io) {
    ssl.use_certificate_chain_file(config.cert_path.string());
    ssl.use_private_key_file(config.key_path.string(), asio::ssl::context::pem);
    acceptor.open(tcp::v4());
    // Port 0 lets the system choose a free port; the client is then given the one actually bound.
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

  // The order of the members matters: they are initialised from top to bottom, and config needs
  // dir while acceptor needs io. Destruction runs the other way, so the connection and the client
  // go before the io_context.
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
    // Each message gets its own coroutine, so the first one blocks in its write while the others
    // queue up behind it.
    asio::co_spawn(
        pair.io,
        [&]() -> asio::awaitable<void> {
          co_await pair.connection->send_message(protocol::MSG_FILE_CHUNK, chunk);
          ++sent;
        },
        asio::detached);
  }
  // Nothing is sent until the loop runs here; half a second is enough to fill the socket buffers,
  // after which the writes stall.
  pair.io.run_for(std::chrono::milliseconds(500));
  EXPECT_LT(sent, MESSAGES) << "the writes must be held up by the slow reader";
  const std::size_t stuck = pair.connection->backlog_bytes();
  EXPECT_GT(stuck, 4u * 1024 * 1024) << "queued messages count toward the backlog";

  // The client reads everything; the host's loop drains its queue meanwhile.
  std::thread loop([&] {
    // restart() clears a stopped state, in which run() would return at once. run() then returns by
    // itself when no sender has work left.
    pair.io.restart();
    pair.io.run();
  });
  auto reader = std::async(std::launch::async, [&] {
    int received = 0;
    while (received < MESSAGES) {
      const auto frame = pair.client->read_message();
      // An early end of the stream leaves the count short, so the test fails on the count below
      // instead of looping on.
      if (!frame) break;
      EXPECT_EQ(frame->payload.size(), chunk.size());
      ++received;
    }
    return received;
  });
  EXPECT_EQ(reader.get(), MESSAGES) << "messages arrive whole and in one piece each";
  loop.join();
  // The counter is changed on the loop's thread, so it is read only after the join.
  EXPECT_EQ(sent, MESSAGES);
  EXPECT_EQ(pair.connection->backlog_bytes(), 0u);
}

TEST(ClientConnection, ConcurrentSendersNeverInterleave) {
  ConnectionPair pair;
  // Three senders with different fillers; each message must arrive intact.
  for (unsigned char filler : {'a', 'b', 'c'}) {
    // The filler is captured by copy because the loop variable is gone by the time the coroutine
    // runs; the names captured by reference outlive the loop that drives it.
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
      // Comparing every byte with the first one exposes a message that mixes two senders' fillers,
      // even if its length is right.
      const bool intact = frame->payload.size() == 30000 &&
                          std::all_of(frame->payload.begin(), frame->payload.end(),
                                      [&](unsigned char c) { return c == frame->payload[0]; });
      good += intact;
    }
    return good;
  });
  // The host's coroutines run on this thread in slices of 20 ms until the reader has its 60
  // messages (3 senders times 20) or gives up.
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
    // A new connection per case keeps the bytes or the error of one case from reaching the next.
    ConnectionPair pair;
    // Only the header is sent for refused lengths: the check must not wait for a payload.
    const bool accepted = c.error == nullptr;
    // A frame starts with one type byte and the payload length in four bytes, highest first: 8193
    // is 0x2001 and goes out as 00 00 20 01.
    std::string header{static_cast<char>(c.type), static_cast<char>(c.length >> 24),
                       static_cast<char>(c.length >> 16), static_cast<char>(c.length >> 8),
                       static_cast<char>(c.length)};
    pair.client->send_raw(accepted ? header + std::string(c.length, 'x') : header);
    std::string outcome;
    // The handler turns either result into text. If the host waited for the missing payload of a
    // refused frame, the text would still be empty after the 3 seconds below and the comparison
    // would fail.
    asio::co_spawn(pair.io, pair.connection->read_message(),
                   [&](std::exception_ptr e, protocol::Message frame) {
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

// How an ended connection's error is told apart: a closed connection is a
// disconnect however a task learns of it, also through the write lock it was
// waiting for.
TEST(ClientConnection, OutcomesAreClassified) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool disconnect;
    const char* kind;
  };
  // Wraps a code in the exception type that an awaited asio operation throws, so the rows look
  // like what a task would catch.
  const auto system = [](boost::system::error_code code) {
    return std::make_exception_ptr(boost::system::system_error(code));
  };
  const Case cases[] = {
      {"end of stream", system(asio::error::eof), true, "EndOfStream"},
      {"reset", system(asio::error::connection_reset), true, "ConnectionReset"},
      {"socket closed under a read", system(asio::error::operation_aborted), true,
       "ConnectionClosed"},
      {"write lock closed under a waiting sender",
       system(asio::experimental::error::channel_closed), true, "ConnectionClosed"},
      {"write lock cancelled under a waiting sender",
       system(asio::experimental::error::channel_cancelled), true, "ConnectionClosed"},
      {"time-out", system(asio::error::timed_out), false, "SystemError"},
      {"protocol error",
       std::make_exception_ptr(protocol::MessageError(protocol::MessageErrorKind::unexpected_type,
                                                      0, "unexpected client message")),
       false, "ProtocolError"},
      {"payload nested too deeply",
       std::make_exception_ptr(protocol::JsonPayloadError(
           protocol::JsonPayloadError::Kind::too_deep, "JSON nested deeper than 32 levels")),
       false, "ProtocolError"},
  };
  // Both functions are checked on each row because they answer separately: a time-out is a system
  // error, yet does not count as a disconnect.
  for (const auto& c : cases) {
    EXPECT_EQ(is_disconnect(c.error), c.disconnect) << c.name;
    EXPECT_EQ(error_kind(c.error), c.kind) << c.name;
  }
}

// close() while one message is stuck behind a client that does not read and
// another sender waits for the lock: both senders end, the waiting one with
// an error that counts as a disconnect.
TEST(ClientConnection, ASenderWaitingForTheLockOfAClosedConnectionSeesADisconnect) {
  ConnectionPair pair;
  const std::vector<unsigned char> big(16 * 1024 * 1024, 0x33);
  std::exception_ptr writing, waiting;
  bool writing_done = false, waiting_done = false;
  // The completion handler receives a null pointer on success and the coroutine's exception
  // otherwise; the separate flag tells "finished without error" from "not finished yet".
  asio::co_spawn(pair.io, pair.connection->send_message(protocol::MSG_FILE_CHUNK, big),
                 [&](std::exception_ptr e) {
                   writing = e;
                   writing_done = true;
                 });
  // Running the loop before the second sender is spawned makes sure that the big message holds the
  // lock first.
  pair.io.run_for(std::chrono::milliseconds(300));
  asio::co_spawn(pair.io, pair.connection->send_message(protocol::MSG_KEEPALIVE),
                 [&](std::exception_ptr e) {
                   waiting = e;
                   waiting_done = true;
                 });
  pair.io.run_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(writing_done) << "the client reads nothing: the big message cannot be out";
  ASSERT_FALSE(waiting_done) << "the second sender waits for the lock";
  pair.connection->close();
  // close() only causes the errors; the suspended senders need the loop to run again before they
  // can receive them.
  pair.io.run_for(std::chrono::seconds(2));
  ASSERT_TRUE(writing_done && waiting_done);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(is_disconnect(waiting)) << error_message(waiting);
  EXPECT_EQ(error_kind(waiting), "ConnectionClosed");
  EXPECT_TRUE(is_disconnect(writing)) << error_message(writing);
}

// The TLS shutdown is a write too: it waits until the message being written
// is out, so the client reads the message whole and then a clean end.
TEST(ClientConnection, GracefulCloseWaitsForTheMessageBeingWritten) {
  ConnectionPair pair;
  const std::vector<unsigned char> big(4 * 1024 * 1024, 0x44);
  bool sent = false;
  // Stays false while the write is pending and also if it fails, so only a complete send sets it.
  asio::co_spawn(pair.io, pair.connection->send_message(protocol::MSG_FILE_CHUNK, big),
                 [&](std::exception_ptr e) { sent = !e; });
  pair.io.run_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(sent) << "the client has not read yet";
  bool closed = false;
  asio::co_spawn(pair.io, pair.connection->close_gracefully(std::chrono::seconds(3)),
                 [&](std::exception_ptr) { closed = true; });
  pair.io.run_for(std::chrono::milliseconds(200));

  // The flag is set by a handler that runs inside this thread's own run_for(), so the loop reads
  // it without a race; the test reads the results after the join.
  std::thread loop([&] {
    while (!closed) pair.io.run_for(std::chrono::milliseconds(20));
  });
  pair.client->set_receive_timeout(std::chrono::seconds(20));
  std::optional<test::ReceivedFrame> frame;
  // An exception from the read is caught here so that the thread is still joined; destroying a
  // joinable std::thread would end the whole program.
  try {
    frame = pair.client->read_message();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the message was cut: " << e.what();
  }
  loop.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), big.size());
  EXPECT_TRUE(std::all_of(frame->payload.begin(), frame->payload.end(),
                          [](unsigned char c) { return c == 0x44; }));
  EXPECT_TRUE(pair.client->wait_closed());
}

}  // namespace
}  // namespace tqr::host
