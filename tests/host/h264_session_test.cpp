// A headset that asks for H.264, through the real host, the real FFmpeg encoder
// and a real X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "host/remote_host.h"
#include "host_fixture.h"
#include "protocol/messages.h"
#include "support/x11/xvfb.h"
#include "video/annex_b.h"

namespace tqr::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AuthOptions;
using test::HostFixture;
using test::Json;

// FFmpeg processes this test process started and has not reaped.
int ffmpeg_children() {
  int count = 0;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string pid, name, state, ppid;
    if (!(in >> pid >> name >> state >> ppid)) continue;
    if (name == "(ffmpeg)" && ppid == parent) ++count;
  }
  return count;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST(H264Session, StreamsThenForceJpegReconnectsTheHeadsetOnJpeg) {
  if (!fs::exists("/usr/bin/ffmpeg") || !test::xvfb_available())
    GTEST_SKIP() << "ffmpeg or Xvfb is not installed";
  test::XvfbDisplay x(1280, 720);
  test::ScopedEnv ffmpeg("TARVOK_QUEST_FFMPEG", "/usr/bin/ffmpeg");
  HostFixture f(0, nullptr, HostFixture::Desktop::system);
  AuthOptions options;
  options.pairing_key = f.config->pairing_key();
  options.device = "Quest 3S";
  options.video_codecs = {"h264", "jpeg"};

  auto client = f.connect();
  const Json ok = client->authenticate(options);
  ASSERT_EQ(ok["type"], "auth_ok");
  ASSERT_EQ(ok["video_codec"], "h264");
  EXPECT_EQ(ok["fps"], 30);
  const auto first = client->read_message_of(protocol::MSG_H264_FRAME);
  ASSERT_TRUE(first) << "no access unit";
  EXPECT_TRUE(video::access_unit_is_key(first->payload));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->read_message_of(protocol::MSG_H264_FRAME));
  EXPECT_EQ(ffmpeg_children(), 1);

  // The operator forces JPEG for this headset: its H.264 connection is closed
  // and its encoder stopped; the next connection gets JPEG.
  const Json forced = f.on_loop([&] { return f.host->force_jpeg("quest 3s", 600, true); });
  EXPECT_EQ(forced["reconnecting"], 1);
  EXPECT_EQ(forced["forced_for"], 600);
  EXPECT_TRUE(client->wait_closed());
  EXPECT_TRUE(wait_until([] { return ffmpeg_children() == 0; }, 10s)) << "the encoder was left";
  EXPECT_TRUE(f.wait_for_clients(0));
  // A closed connection ends the stream; it is not an H.264 failure to fall back from.
  EXPECT_EQ(f.log_text().find("falling back to JPEG"), std::string::npos) << f.log_text();

  auto again = f.connect();
  const Json second = again->authenticate(options);
  ASSERT_EQ(second["type"], "auth_ok");
  EXPECT_EQ(second["video_codec"], "jpeg");
  EXPECT_NE(f.log_text().find("H.264 circuit open for Quest 3S; forcing JPEG for another"),
            std::string::npos);
  const auto picture = again->read_message_of(protocol::MSG_FRAME);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->payload.at(0), 0xFF);
  EXPECT_EQ(picture->payload.at(1), 0xD8);
  EXPECT_EQ(ffmpeg_children(), 0);
}

}  // namespace
}  // namespace tqr::host
