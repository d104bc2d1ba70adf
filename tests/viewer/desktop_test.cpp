// The viewer with a real host on an Xvfb display: pictures at the frame
// callback (JPEG and H.264 through real FFmpeg) and both clipboards in step.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/clipboard.h"
#include "desktop/image.h"
#include "platform/clipboard.h"
#include "support/temp_dir.h"
#include "support/user_key.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"
#include "viewer/real_host.h"
#include "viewer/remote_client_session.h"
#include "viewer/session_probe.h"

namespace tqr::viewer {
namespace {

using namespace std::chrono_literals;
using test::RealHost;
using test::SessionProbe;

struct Pixel {
  int r, g, b;
};

// A point a quarter into the picture: the pointer, which the H.264 grab
// draws, sits in the middle of a fresh display.
Pixel sample(const ViewerFrame& frame) {
  const std::size_t at = static_cast<std::size_t>(frame.height / 4) * frame.stride() +
                         static_cast<std::size_t>(frame.width / 4) * 4;
  return {frame.pixels[at + 2], frame.pixels[at + 1], frame.pixels[at]};
}

class ViewerOnADesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
  }
  test::IsolatedUserKey user_key;
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().c_str()};
  test::TempDir config_dir;
};

// The first picture whose sample point is `colour` (within the codecs' error).
bool wait_for_colour(SessionProbe& probe, test::Rgb colour) {
  return probe.wait([&] {
    const auto frames = probe.frame_list();
    if (frames.empty()) return false;
    const Pixel p = sample(*frames.back());
    return std::abs(p.r - colour.r) < 40 && std::abs(p.g - colour.g) < 40 &&
           std::abs(p.b - colour.b) < 40;
  });
}

TEST_F(ViewerOnADesktop, JpegPicturesReachTheCallbackDecoded) {
  test::XvfbDisplay display(640, 480);
  test::X11TestClient desktop;
  desktop.paint(0, 0, 640, 480, {200, 30, 40});
  // Without FFmpeg on the path the host offers JPEG only.
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().c_str());
  test::ScopedEnv ffmpeg("TARVOK_QUEST_FFMPEG", nullptr);
  RealHost host(config_dir.path(), 0);
  SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port_now()), host.config.pairing_key(),
                              probe.status(), probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(wait_for_colour(probe, {200, 30, 40}));
  desktop.paint(0, 0, 640, 480, {20, 220, 60});
  ASSERT_TRUE(wait_for_colour(probe, {20, 220, 60}));
  const auto frame = probe.frame_list().back();
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 480);
  EXPECT_EQ(frame->pixels.size(), 640u * 480u * 4u);
  EXPECT_EQ(frame->pixels[3], 255);
  const auto hello = probe.last_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->value("video_codec", ""), "jpeg");
  EXPECT_EQ(hello->value("type", ""), "auth_ok");  // the answer merged over the hello
  EXPECT_TRUE(hello->contains("nonce"));
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
}

TEST_F(ViewerOnADesktop, H264PicturesReachTheCallbackDecoded) {
  test::XvfbDisplay display(640, 480);
  test::X11TestClient desktop;
  desktop.paint(0, 0, 640, 480, {30, 40, 210});
  RealHost host(config_dir.path(), 0);
  SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port_now()), host.config.pairing_key(),
                              probe.status(), probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to ", 30s));
  const auto hello = session.hello();
  if (hello.value("video_codec", "") != "h264") GTEST_SKIP() << "the host found no H.264 encoder";
  ASSERT_TRUE(wait_for_colour(probe, {30, 40, 210}));
  desktop.paint(0, 0, 640, 480, {230, 230, 20});
  ASSERT_TRUE(wait_for_colour(probe, {230, 230, 20}));
  const auto frame = probe.frame_list().back();
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 480);
  EXPECT_FALSE(session.h264_failed());
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
}

TEST_F(ViewerOnADesktop, ClipboardTextAndPicturesTravelBothWaysWithoutEcho) {
  // Two desktops: the host's and the viewer's, each with a user who copies and pastes.
  test::XvfbDisplay host_display(320, 240);
  const std::string host_name = host_display.name();
  test::XvfbDisplay viewer_display(320, 240);
  std::shared_ptr<platform::SystemClipboard> viewer_clipboard = platform::SystemClipboard::create();
  auto viewer_user_system = platform::SystemClipboard::create();
  desktop::Clipboard viewer_user(*viewer_user_system);
  test::ScopedEnv display("DISPLAY", host_name.c_str());
  auto host_user_system = platform::SystemClipboard::create();
  desktop::Clipboard host_user(*host_user_system);
  RealHost host(config_dir.path(), 0);

  SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port_now()), host.config.pairing_key(),
                              probe.status(), probe.frames(), probe.fingerprints());
  session.scale_time_for_tests(0.5);
  session.use_clipboard_for_tests(viewer_clipboard);
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to ", 30s));
  // The host takes what its clipboard holds when the connection's tasks start
  // as already known; a copy before that would never be sent.
  std::this_thread::sleep_for(1s);

  // Host to viewer.
  ASSERT_TRUE(host_user.clipboard_set("from the host \xE2\x9C\x93"));
  ASSERT_TRUE(probe.wait_for_status("Clipboard received from remote PC"));
  EXPECT_EQ(viewer_user.clipboard_get(), "from the host \xE2\x9C\x93");

  // Viewer to host.
  ASSERT_TRUE(viewer_user.clipboard_set("from the viewer"));
  ASSERT_TRUE(probe.wait([&] { return host_user.clipboard_get() == "from the viewer"; }));

  // Pictures, both ways.
  desktop::Image red{8, 6, 3, std::vector<std::uint8_t>(8 * 6 * 3, 0)};
  for (std::size_t i = 0; i < red.pixels.size(); i += 3) red.pixels[i] = 250;
  ASSERT_TRUE(host_user.clipboard_image_set(desktop::encode_png(red)));
  ASSERT_TRUE(probe.wait_for_status("Clipboard image received from remote PC"));
  // The session owns the selection now; a read may time out while a slow
  // build (ThreadSanitizer) has its owner busy, so read until it answers.
  std::optional<desktop::Clipboard::Picture> at_viewer;
  EXPECT_TRUE(
      probe.wait([&] { return (at_viewer = viewer_user.clipboard_picture_get()).has_value(); }));
  ASSERT_TRUE(at_viewer);
  EXPECT_EQ(at_viewer->digest, desktop::picture_digest(red));

  desktop::Image blue{5, 7, 3, std::vector<std::uint8_t>(5 * 7 * 3, 0)};
  for (std::size_t i = 2; i < blue.pixels.size(); i += 3) blue.pixels[i] = 240;
  ASSERT_TRUE(viewer_user.clipboard_image_set(desktop::encode_png(blue, 9)));
  ASSERT_TRUE(probe.wait([&] {
    const auto picture = host_user.clipboard_picture_get();
    return picture && picture->digest == desktop::picture_digest(blue);
  }));

  // Nothing came back: a few polls later the viewer has received exactly one
  // text and one picture, and the host's user still has what the viewer sent.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(probe.count_status("Clipboard received from remote PC"), 1u);
  EXPECT_EQ(probe.count_status("Clipboard image received from remote PC"), 1u);
  EXPECT_EQ(viewer_user.clipboard_picture_get()->digest, desktop::picture_digest(blue));
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
}

}  // namespace
}  // namespace tqr::viewer
