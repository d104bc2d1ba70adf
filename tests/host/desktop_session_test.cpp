// A client seeing and driving the host's X display end to end: JPEG frames of
// what an X client drew, injected pointer and keys, the clipboard both ways,
// and held input released when the client goes away.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <regex>
#include <thread>

#include "host/blocking.h"
#include "host_fixture.h"
#include "protocol/messages.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

namespace tqr::host {
namespace {

using namespace std::chrono_literals;
using test::AuthOptions;
using test::HostFixture;

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  test::Rgb at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Picture decode(const std::vector<unsigned char>& jpeg) {
  Picture picture;
  tjhandle h = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &picture.width, &picture.height,
                                &subsampling, &colourspace),
            0);
  EXPECT_EQ(subsampling, TJSAMP_444);
  picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
  tjDecompress2(h, jpeg.data(), jpeg.size(), picture.rgb.data(), picture.width, 0, picture.height,
                TJPF_RGB, 0);
  tjDestroy(h);
  return picture;
}

bool near(test::Rgb a, test::Rgb b) {
  return std::abs(a.r - b.r) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.b - b.b) < 24;
}

std::string input(const std::string& json) {
  return json;
}

class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
    display_.emplace(1280, 720);
    x11_.emplace();
    host_.emplace();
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
  const Picture picture = decode(frame->payload);
  ASSERT_EQ(picture.width, 1280);
  ASSERT_EQ(picture.height, 720);
  EXPECT_TRUE(near(picture.at(100, 360), {220, 30, 30}));
  EXPECT_TRUE(near(picture.at(1180, 360), {30, 30, 220}));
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

}  // namespace
}  // namespace tqr::host
