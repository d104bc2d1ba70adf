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

// Both ways a host may learn of changes: grabbing on each tick (Windows), and
// told by the system when the screen changes (the X display's DAMAGE reports).
class StillScreen : public ::testing::TestWithParam<bool> {};

TEST_P(StillScreen, IsSentOnceASecondAndAChangeAtOnce) {
  const bool told = GetParam();
  HostFixture f;  // 12 frames a second by default
  if (told) f.fake_desktop.report_changes();
  f.fake_desktop.set_colour(200, 40, 10);
  auto client = f.connect();
  test::AuthOptions options;
  options.pairing_key = f.config->pairing_key();
  options.video_codecs = {"jpeg"};
  options.features = {"STATS"};
  ASSERT_EQ(client->authenticate(options)["type"], "auth_ok");

  // 4.5 s of a screen that does not change: the first picture at once, then
  // the same picture again about once a second (4 or 5 in all, not 54), and
  // the status reports count only those.
  client->set_receive_timeout(500ms);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<double> reported_fps;
  while (std::chrono::steady_clock::now() - start < 4500ms) {
    auto message = client->read_message();
    if (!message) continue;
    if (message->type == protocol::MSG_FRAME) frames.push_back(message->payload);
    if (message->type == protocol::MSG_STATUS)
      reported_fps.push_back(Json::parse(message->text())["fps"].get<double>());
  }
  ASSERT_GE(frames.size(), 3u);
  EXPECT_LE(frames.size(), 6u);
  for (const auto& frame : frames) EXPECT_EQ(frame, frames.front());  // the same JPEG
  ASSERT_FALSE(reported_fps.empty());
  for (double fps : reported_fps) {
    EXPECT_GT(fps, 0.0);  // the resends are counted...
    EXPECT_LE(fps, 1.5);  // ...and only they
  }
  // Told of changes, a still screen is grabbed only for the resends, not on
  // each of the 54 ticks.
  if (told) {
    EXPECT_LE(f.fake_desktop.grabs(), 7);
  }

  // A change goes out at once, not at the next once-a-second resend: right
  // after a resend, the next picture is the new one and it comes well before
  // another second has passed (generous against a loaded machine).
  client->set_receive_timeout(3000ms);
  ASSERT_TRUE(client->read_message_of(protocol::MSG_FRAME));
  const auto changed_at = std::chrono::steady_clock::now();
  f.fake_desktop.set_colour(10, 40, 200);
  const auto next = client->read_message_of(protocol::MSG_FRAME);
  ASSERT_TRUE(next);
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 700ms);
  const auto picture = desktop::decode_jpeg(next->payload, 1u << 24);
  ASSERT_EQ(picture.status, desktop::DecodedImage::Status::ok);
  EXPECT_NEAR(picture.image.pixels[0], 10, 8);
  EXPECT_NEAR(picture.image.pixels[2], 200, 8);
}

INSTANTIATE_TEST_SUITE_P(ProtocolSession, StillScreen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ToldOfChanges" : "OnTicks"; });

}  // namespace
}  // namespace tqr::host
