// A client seeing and driving the host's X display end to end: JPEG frames of
// what an X client drew, injected pointer and keys, the clipboard both ways,
// and held input released when the client goes away.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <future>
#include <regex>
#include <thread>

#include "desktop/image.h"
#include "host/blocking.h"
#include "host_fixture.h"
#include "protocol/messages.h"
#include "support/jpeg_picture.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

namespace tqr::host {
namespace {

using namespace std::chrono_literals;
using test::AuthOptions;
using test::HostFixture;

std::string input(const std::string& json) {
  return json;
}

// The clipboard messages a client receives within `span`, read on a thread of
// their own so that several clients can be watched at once.
std::future<std::vector<test::ReceivedFrame>> clipboard_messages(test::TestClient& client,
                                                                 std::chrono::milliseconds span) {
  return std::async(std::launch::async, [&client, span] {
    std::vector<test::ReceivedFrame> seen;
    client.set_receive_timeout(500ms);
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = client.read_message();
      if (message && (message->type == protocol::MSG_CLIPBOARD ||
                      message->type == protocol::MSG_CLIPBOARD_IMAGE)) {
        seen.push_back(std::move(*message));
      }
    }
    return seen;
  });
}

std::vector<std::string> texts_of(const std::vector<test::ReceivedFrame>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.text());
  return texts;
}

bool copy_on_host(const std::string& text) {
  test::TempDir dir;
  test::write_file(dir / "copy.txt", text);
  return test::run_command("xclip -selection clipboard -i '" + (dir / "copy.txt").string() +
                           "' >/dev/null 2>&1") == 0;
}

class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
    display_.emplace(1280, 720);
    x11_.emplace();
    host_.emplace(0, nullptr, HostFixture::Desktop::system);
  }
  void TearDown() override {
    host_.reset();
    x11_.reset();
    display_.reset();
  }
  std::unique_ptr<test::TestClient> authenticated(const std::string& device = "Quest 3S") {
    auto client = host_->connect();
    AuthOptions options;
    options.pairing_key = host_->config->pairing_key();
    options.device = device;
    EXPECT_EQ(client->authenticate(options)["type"], "auth_ok");
    return client;
  }

  std::optional<test::XvfbDisplay> display_;
  std::optional<test::X11TestClient> x11_;
  std::optional<HostFixture> host_;
};

TEST_F(DesktopSession, FramesShowWhatIsOnTheScreen) {
  x11_->paint(0, 0, 640, 720, {220, 30, 30});
  x11_->paint(640, 0, 640, 720, {30, 30, 220});
  auto client = authenticated();
  EXPECT_EQ(client->hello()["width"], 1280);
  EXPECT_EQ(client->hello()["height"], 720);
  const auto frame = client->read_message_of(protocol::MSG_FRAME);
  ASSERT_TRUE(frame);
  ASSERT_GE(frame->payload.size(), 4u);
  EXPECT_EQ(frame->payload[0], 0xFF);
  EXPECT_EQ(frame->payload[1], 0xD8);
  EXPECT_EQ(frame->payload[frame->payload.size() - 2], 0xFF);
  EXPECT_EQ(frame->payload.back(), 0xD9);
  const auto picture = test::decode_jpeg_picture(frame->payload);
  ASSERT_EQ(picture.width, 1280);
  ASSERT_EQ(picture.height, 720);
  EXPECT_EQ(picture.subsampling, TJSAMP_444);
  EXPECT_TRUE(test::close_to(picture.at(100, 360), {220, 30, 30}));
  EXPECT_TRUE(test::close_to(picture.at(1180, 360), {30, 30, 220}));
  // More frames keep coming at the configured rate.
  EXPECT_TRUE(client->read_message_of(protocol::MSG_FRAME));
}

TEST_F(DesktopSession, PointerButtonsAndKeysReachTheDisplay) {
  x11_->open_input_window(0, 0, 1280, 720);
  auto client = authenticated();
  client->send_message(protocol::MSG_INPUT, input(R"({"event":"pointer","x":0.25,"y":0.5})"));
  client->send_message(protocol::MSG_INPUT,
                       input(R"({"event":"button","button":"left","down":true})"));
  client->send_message(protocol::MSG_INPUT,
                       input(R"({"event":"button","button":"left","down":false})"));
  client->send_message(protocol::MSG_INPUT, input(R"({"event":"text","text":"hi"})"));
  const auto events = x11_->take_events(6);
  int presses = 0;
  std::u32string typed;
  for (const auto& e : events) {
    presses += e.kind == test::SeenEvent::button_press && e.button == 1;
    if (e.kind == test::SeenEvent::key_press && e.character) typed += e.character;
  }
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(typed, U"hi");
  for (int i = 0; i < 100 && x11_->pointer_x() != 320; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(x11_->pointer_x(), 320);  // 0.25 * 1280
  EXPECT_EQ(x11_->pointer_y(), 360);
}

TEST_F(DesktopSession, HeldKeyAndButtonAreReleasedWhenTheClientLeaves) {
  x11_->open_input_window(0, 0, 1280, 720);
  {
    auto client = authenticated();
    client->send_message(protocol::MSG_INPUT, input(R"({"event":"pointer","x":0.5,"y":0.5})"));
    client->send_message(protocol::MSG_INPUT,
                         input(R"({"event":"key","key":"space","down":true})"));
    client->send_message(protocol::MSG_INPUT,
                         input(R"({"event":"button","button":"right","down":true})"));
    x11_->take_events(2);
    EXPECT_NE(x11_->pointer_buttons() & 4u, 0u);
    client->close();
  }
  bool released = false;
  for (int i = 0; i < 300 && !released; ++i) {
    released = (x11_->pointer_buttons() & 4u) == 0;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released) << "the right button is still down";
  const auto events = x11_->take_events(2);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const test::SeenEvent& e) {
    return e.kind == test::SeenEvent::key_release;
  }));
  for (int i = 0; i < 300 && host_->log_text().find("Releasing 2 key(s)") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(host_->log_text().find("INFO Releasing 2 key(s) held when Quest 3S disconnected"),
            std::string::npos);
}

TEST_F(DesktopSession, ClipboardTextTravelsBothWaysWithoutEcho) {
  if (test::run_command("command -v xclip >/dev/null") != 0)
    GTEST_SKIP() << "xclip is not installed";
  test::TempDir dir;
  // Copied before the client connects: never sent.
  test::write_file(dir / "before.txt", "copied before");
  ASSERT_EQ(test::run_command("xclip -selection clipboard -i '" + (dir / "before.txt").string() +
                              "' >/dev/null 2>&1"),
            0);
  std::this_thread::sleep_for(300ms);
  auto client = authenticated();

  // Client to host: the text lands on the X clipboard and is not sent back.
  client->send_message(protocol::MSG_CLIPBOARD, std::string(R"({"text":"from the headset"})"));
  std::string out;
  for (int i = 0; i < 100 && out != "from the headset"; ++i) {
    std::this_thread::sleep_for(20ms);
    out.clear();
    test::run_command("xclip -selection clipboard -o 2>/dev/null", &out);
  }
  EXPECT_EQ(out, "from the headset");

  // Host to client: a new copy on the host arrives once.
  test::write_file(dir / "after.txt", "copied on the host");
  ASSERT_EQ(test::run_command("xclip -selection clipboard -i '" + (dir / "after.txt").string() +
                              "' >/dev/null 2>&1"),
            0);
  client->set_receive_timeout(5s);
  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = client->read_message();
    if (!message) break;
    if (message->type == protocol::MSG_CLIPBOARD) texts.push_back(message->text());
  }
  ASSERT_EQ(texts.size(), 1u) << "exactly one clipboard message: no echo, nothing from before";
  EXPECT_NE(texts[0].find("copied on the host"), std::string::npos);
}

TEST_F(DesktopSession, EveryClientGetsEachHostCopyOnceAndTheOthersTextButNotItsOwn) {
  if (test::run_command("command -v xclip >/dev/null") != 0)
    GTEST_SKIP() << "xclip is not installed";
  auto first = authenticated("Headset A");
  auto second = authenticated("Headset B");
  ASSERT_TRUE(host_->wait_for_clients(2));

  // A copy on the host reaches both clients, once each.
  ASSERT_TRUE(copy_on_host("copied on the host"));
  auto to_first = clipboard_messages(*first, 3s);
  auto to_second = clipboard_messages(*second, 3s);
  const std::vector<std::string> host_copy{R"({"text":"copied on the host"})"};
  EXPECT_EQ(texts_of(to_first.get()), host_copy);
  EXPECT_EQ(texts_of(to_second.get()), host_copy);

  // Text from one client reaches the other and does not come back to it.
  first->send_message(protocol::MSG_CLIPBOARD, std::string(R"({"text":"from A"})"));
  to_first = clipboard_messages(*first, 3s);
  to_second = clipboard_messages(*second, 3s);
  EXPECT_EQ(texts_of(to_first.get()), std::vector<std::string>{});
  EXPECT_EQ(texts_of(to_second.get()), std::vector<std::string>{R"({"text":"from A"})"});
}

TEST_F(DesktopSession, APictureAClientSentIsNotSentBackHoweverItWasEncoded) {
  // 48 x 32, alpha varying where there is alpha; `shade` makes each case's
  // picture a new one for the client that receives it.
  auto picture = [](int channels, int shade) {
    desktop::Image image{48, 32, channels, {}};
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 5 + shade),
                                                 static_cast<std::uint8_t>(x + y + shade),
                                                 static_cast<std::uint8_t>(y * 7)});
        if (channels == 4) image.pixels.push_back(static_cast<std::uint8_t>(255 - x * 3));
      }
    }
    return image;
  };
  // None of these is byte for byte what the host writes itself (RGB at level 6).
  const struct {
    const char* what;
    desktop::Image sent;
    int level;
  } cases[] = {
      {"RGBA with transparency", picture(4, 0), 6},
      {"RGB stored uncompressed", picture(3, 20), 0},
      {"RGB at level 9", picture(3, 40), 9},
  };
  auto sender = authenticated("Headset A");
  auto other = authenticated("Headset B");
  ASSERT_TRUE(host_->wait_for_clients(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto png = desktop::encode_png(c.sent, c.level);
    const desktop::Image rgb = desktop::without_alpha(c.sent);
    ASSERT_NE(png, desktop::encode_png(rgb, 6));
    sender->send_message(protocol::MSG_CLIPBOARD_IMAGE,
                         std::vector<unsigned char>(png.begin(), png.end()));
    auto to_sender = clipboard_messages(*sender, 3s);
    auto to_other = clipboard_messages(*other, 3s);
    EXPECT_TRUE(to_sender.get().empty()) << "the picture came back to its sender";
    const auto received = to_other.get();
    ASSERT_EQ(received.size(), 1u) << "the other client gets the picture once";
    ASSERT_EQ(received[0].type, protocol::MSG_CLIPBOARD_IMAGE);
    const auto decoded = desktop::decode_png(received[0].payload, 1u << 20);
    ASSERT_EQ(decoded.status, desktop::DecodedImage::Status::ok);
    EXPECT_EQ(desktop::without_alpha(decoded.image).pixels, rgb.pixels);
  }
}

// The clipboard holds one thing at a time: once a picture replaced a text, the
// same text copied again is news for the client and goes to it again.
TEST_F(DesktopSession, TheSameTextCopiedAgainAfterAPictureIsSentAgain) {
  if (test::run_command("command -v xclip >/dev/null") != 0)
    GTEST_SKIP() << "xclip is not installed";
  auto client = authenticated();
  const std::vector<std::string> same_text{R"({"text":"same text"})"};
  ASSERT_TRUE(copy_on_host("same text"));
  EXPECT_EQ(texts_of(clipboard_messages(*client, 3s).get()), same_text);

  desktop::Image picture{16, 8, 3, std::vector<std::uint8_t>(16 * 8 * 3, 0x5a)};
  const auto png = desktop::encode_png(picture, 6);
  client->send_message(protocol::MSG_CLIPBOARD_IMAGE,
                       std::vector<unsigned char>(png.begin(), png.end()));
  EXPECT_TRUE(clipboard_messages(*client, 2s).get().empty()) << "the picture came back";

  ASSERT_TRUE(copy_on_host("same text"));
  EXPECT_EQ(texts_of(clipboard_messages(*client, 3s).get()), same_text);
}

// Slow jobs can hold every thread of their pool for seconds (four first
// encoder probes, four Tailscale look-ups, four large files being hashed);
// input has workers of its own and still reaches the display at once.
TEST_F(DesktopSession, InputArrivesWhileSlowJobsHoldTheirWorkers) {
  auto client = authenticated();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // However the test ends, the held workers go free (the host joins them).
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_on_exit{release};
  std::atomic<std::size_t> holding{0};
  auto& slow = host_->host->workers().slow;
  for (std::size_t i = 0; i < WorkerPools::SLOW_THREADS; ++i) {
    boost::asio::post(slow, [&holding, released] {
      ++holding;
      released.wait();
    });
  }
  for (int i = 0; i < 500 && holding < WorkerPools::SLOW_THREADS; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(holding.load(), WorkerPools::SLOW_THREADS) << "every slow worker is busy";

  // Away from the middle of the screen, where the pointer starts.
  for (const int x : {320, 960, 160}) {
    const auto sent = std::chrono::steady_clock::now();
    client->send_message(protocol::MSG_INPUT, input(R"({"event":"pointer","x":)" +
                                                    std::to_string(x / 1280.0) + R"(,"y":0.5})"));
    // The pointer's pixel may be either side of the exact product.
    const auto arrived = [&] { return std::abs(x11_->pointer_x() - x) <= 1; };
    while (!arrived() && std::chrono::steady_clock::now() - sent < 3s)
      std::this_thread::sleep_for(1ms);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(arrived()) << x11_->pointer_x() << " for " << x;
    EXPECT_LE(took, 100ms) << "the move to " << x << " took "
                           << std::chrono::duration<double, std::milli>(took).count() << " ms";
  }
}

// Strangers connecting as fast as the host answers, each taking the greeting
// (which announces the screen) and leaving, while a client watches the desktop.
// A greeting reads the screen the host keeps: no display connection is opened
// per stranger, the host stays up and the client's pictures keep coming.
TEST_F(DesktopSession, AFloodOfStrangersOpensNothingOnTheDisplayAndTheClientKeepsItsStream) {
  auto client = authenticated();
  ASSERT_TRUE(client->read_message_of(protocol::MSG_FRAME));
  const int descriptors_before = display_->open_descriptors();

  std::atomic<bool> flooding{true};
  std::atomic<int> greetings{0};
  std::atomic<int> most_descriptors{descriptors_before};
  std::thread watcher([&] {
    while (flooding) {
      const int now = display_->open_descriptors();
      int most = most_descriptors.load();
      while (now > most && !most_descriptors.compare_exchange_weak(most, now)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto frames = std::async(std::launch::async, [&] {
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    client->set_receive_timeout(3s);
    while (flooding) {
      const auto message = client->read_message();
      if (!message) break;
      if (message->type == protocol::MSG_FRAME)
        arrivals.push_back(std::chrono::steady_clock::now());
    }
    return arrivals;
  });
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> strangers;
  for (int t = 0; t < 4; ++t) {
    strangers.emplace_back([&] {
      while (std::chrono::steady_clock::now() - started < 4s) {
        try {
          test::TestClient stranger("127.0.0.1", host_->port(), 2s);
          if (stranger.read_line()["type"] == "hello") ++greetings;
        } catch (const std::exception&) {
          // A refused or cut connection is a stranger turned away: go on.
        }
      }
    });
  }
  for (auto& stranger : strangers) stranger.join();
  const auto flood_ended = std::chrono::steady_clock::now();
  flooding = false;
  watcher.join();
  const auto arrivals = frames.get();

  const double seconds = std::chrono::duration<double>(flood_ended - started).count();
  // A few hundred a second on a quiet machine; the sanitizer build on a busy
  // one manages far fewer. Enough that each would have shown on the server.
  EXPECT_GE(greetings.load(), 20) << "greetings in " << seconds << " s";
  EXPECT_EQ(most_descriptors.load(), descriptors_before)
      << "the display server got new clients during the flood";
  // Pictures arrived all along: no gap near the length of the flood.
  ASSERT_GE(arrivals.size(), 4u);
  auto last = started;
  std::chrono::steady_clock::duration longest{};
  for (const auto& at : arrivals) {
    longest = std::max(longest, at - last);
    last = at;
  }
  EXPECT_LT(longest, 2s) << "longest wait for a picture "
                         << std::chrono::duration<double>(longest).count() << " s";
  // The host is alive and still lets its owner in.
  EXPECT_TRUE(authenticated());
}

}  // namespace
}  // namespace tqr::host
