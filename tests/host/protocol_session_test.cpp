// A whole client session over loopback TLS against the in-memory desktop: what
// the receive loop does with each message, and what the host's tasks send,
// with no display at all.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/image.h"
#include "host/remote_host.h"
#include "host_fixture.h"
#include "protocol/messages.h"

namespace tqr::host {
namespace {

using test::HostFixture;
using test::Json;
using namespace std::chrono_literals;

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

std::unique_ptr<test::TestClient> signed_in(HostFixture& f) {
  auto client = f.connect();
  test::AuthOptions options;
  options.pairing_key = f.config->pairing_key();
  options.video_codecs = {"jpeg"};
  client->authenticate(options);
  return client;
}

TEST(ProtocolSession, InputReachesTheDesktopAndHeldKeysAreReleasedAtTheEnd) {
  HostFixture f;
  {
    auto client = signed_in(f);
    for (const char* event : {
             R"({"event":"pointer","x":0.5,"y":1})",
             R"({"event":"button","button":"right","down":true})",
             R"({"event":"button","button":"right","down":false})",
             R"({"event":"wheel","delta":-240})",
             R"({"event":"key","key":"Enter","down":true})",
             R"({"event":"keycode","code":65,"down":true})",
             R"({"event":"text","text":"hé"})",
         }) {
      client->send_message(protocol::MSG_INPUT, std::string(event));
    }
    // The ping goes behind the input: its echo says every event has been handled.
    client->send_message(protocol::MSG_PING, std::string("12345678"));
    ASSERT_TRUE(client->read_message_of(protocol::MSG_PING));
    EXPECT_EQ(f.fake_desktop.injected(),
              (std::vector<std::string>{"move 32 47", "button right down", "button right up",
                                        "wheel -240", "key 13 down", "key 65 down", "text hé"}));
  }
  // The client went away holding Enter and A: both are released, keys by name first.
  ASSERT_TRUE(eventually([&] { return f.fake_desktop.injected().size() == 9; }));
  const auto injected = f.fake_desktop.injected();
  EXPECT_EQ(injected[7], "key 13 up");
  EXPECT_EQ(injected[8], "key 65 up");
}

TEST(ProtocolSession, RefusedMessagesEndTheConnectionWithTheHostsReason) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
    const char* logged;
  };
  const Case cases[] = {
      {"a type only hosts send", protocol::MSG_FRAME, "x", "unexpected client message"},
      {"input that is no object", protocol::MSG_INPUT, "[1]", "input payload must be an object"},
      {"a chunk before any metadata", protocol::MSG_FILE_CHUNK, "abc", "file chunk received"},
      {"clipboard text that is no JSON", protocol::MSG_CLIPBOARD, "{",
       "clipboard payload is not JSON"},
  };
  for (const auto& c : cases) {
    HostFixture f;
    auto client = signed_in(f);
    client->send_message(c.type, c.payload);
    EXPECT_TRUE(client->wait_closed()) << c.name;
    ASSERT_TRUE(eventually([&] { return f.log_text().find(c.logged) != std::string::npos; }))
        << c.name << "\n"
        << f.log_text();
    EXPECT_NE(f.log_text().find("ProtocolError"), std::string::npos) << c.name;
    EXPECT_TRUE(f.fake_desktop.injected().empty()) << c.name;
  }
}

TEST(ProtocolSession, ClipboardTextCrossesBothWaysWithoutComingBack) {
  HostFixture f;
  auto client = signed_in(f);
  client->send_message(protocol::MSG_CLIPBOARD, std::string(R"({"text":"from the headset"})"));
  ASSERT_TRUE(eventually([&] { return f.fake_desktop.clipboard_text() == "from the headset"; }));

  f.fake_desktop.set_clipboard_text("from the host");
  client->set_receive_timeout(3000ms);
  const auto received = client->read_message_of(protocol::MSG_CLIPBOARD);
  ASSERT_TRUE(received);
  EXPECT_EQ(Json::parse(received->text())["text"], "from the host");
  // The headset's own text was never sent back: the first clipboard message
  // it saw is the host's.
}

TEST(ProtocolSession, FramesShowWhatTheCapturerSees) {
  HostFixture f;
  f.fake_desktop.set_colour(200, 40, 10);
  auto client = signed_in(f);
  client->set_receive_timeout(5000ms);
  const auto frame = client->read_message_of(protocol::MSG_FRAME);
  ASSERT_TRUE(frame);
  const auto picture = desktop::decode_jpeg(frame->payload, 1u << 24);
  ASSERT_EQ(picture.status, desktop::DecodedImage::Status::ok);
  EXPECT_EQ(picture.image.width, 64);
  EXPECT_EQ(picture.image.height, 48);
  const auto& p = picture.image.pixels;
  EXPECT_NEAR(p[0], 200, 8);
  EXPECT_NEAR(p[1], 40, 8);
  EXPECT_NEAR(p[2], 10, 8);
}

}  // namespace
}  // namespace tqr::host
