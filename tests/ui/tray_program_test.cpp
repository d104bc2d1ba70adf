// The desktop application as a user starts it: the real executable on an Xvfb
// display with a real system tray (trayer), the tray icon clicked through XTest.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "app/config.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/screen.h"
#include "support/fake_tailscale.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/user_key.h"
#include "support/x11/window_tree.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

namespace tqr::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path PROGRAM = TQR_EXECUTABLE;

// The program's tray icon, and its main window when it is on show.
std::optional<XWindow> tray_icon() {
  return docked_icon("Tarvok Quest Remote");
}
std::optional<XWindow> shown_main_window() {
  return shown_window("Tarvok Quest Remote", 900);
}

TEST(TrayProgram, StartsHiddenInTheTrayShowsOnRequestAndExitsFromTheMenu) {
  if (!xvfb_available() || !platform::find_on_search_path("trayer"))
    GTEST_SKIP() << "needs Xvfb and trayer";
  XvfbDisplay display(1280, 800);
  platform::ChildProcess trayer("trayer",
                                {"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "120", "--height", "32"},
                                {false, false, false});
  ASSERT_TRUE(wait_for(tray_panel_up));

  IsolatedUserKey user_key;
  FakeTailscale tailscale;
  tailscale.set_status(status_answer());
  TempDir runtime("tqr-runtime");
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  ScopedEnv lsan("LSAN_OPTIONS", "suppressions=" TQR_UI_LSAN_SUPPRESSIONS);
  TempDir config("tqr-tray-config");
  const int port = free_port_pair();
  write_file(config.path() / "config.json", "{\"port\": " + std::to_string(port) + "}");

  platform::ChildProcess program(PROGRAM, {"--config-dir", config.path().string()},
                                 {false, false, false});
  // Hidden, with its icon in the tray, and the host listening.
  const auto icon = wait_for(tray_icon, 60s);
  ASSERT_TRUE(icon) << "no tray icon";
  ASSERT_TRUE(wait_for([&] { return !port_free(port); }, 30s)) << "the host does not listen";
  EXPECT_FALSE(shown_main_window());

  // A second start ends at once and brings the window up, even without --show:
  // whoever starts the program again is looking for it.
  const auto second =
      platform::run_captured(PROGRAM, {"--config-dir", config.path().string()}, 60s);
  EXPECT_EQ(second.exit_code, 0) << second.error;
  const auto window = wait_for(shown_main_window);
  ASSERT_TRUE(window) << "the window was not shown";
  EXPECT_EQ(window->width, 1050);
  EXPECT_EQ(window->height, 690);

  // Tray menu, last item ("Exit"): the program ends and the host with it.
  auto input = platform::InputInjector::create();
  input->move_pointer(icon->x + icon->width / 2, icon->y + icon->height / 2);
  input->button(platform::MouseButton::right, true);
  input->button(platform::MouseButton::right, false);
  std::this_thread::sleep_for(1s);
  constexpr int VK_UP = 0x26, VK_RETURN = 0x0D;
  for (int key : {VK_UP, VK_RETURN}) {
    input->key(key, true);
    input->key(key, false);
    std::this_thread::sleep_for(200ms);
  }
  const auto status = program.wait_for(12s);
  ASSERT_TRUE(status) << "the program did not exit";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(port_free(port));
  EXPECT_FALSE(tray_icon());
}

// Two programs on two displays: the headless host shows a red screen on one;
// "--connect" opens a viewer window on the other, which paints that red and
// moves the host's pointer where it is clicked.
TEST(ViewerProgram, ConnectShowsTheHostsScreenAndAClickMovesItsPointer) {
  if (!xvfb_available()) GTEST_SKIP() << "needs Xvfb";
  IsolatedUserKey user_key;
  TempDir runtime("tqr-runtime");
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  ScopedEnv lsan("LSAN_OPTIONS", "suppressions=" TQR_UI_LSAN_SUPPRESSIONS);

  // The host's display, red all over, and the host on it.
  XvfbDisplay host_display(1280, 800);
  X11TestClient host_desktop;
  host_desktop.paint(0, 0, 1280, 800, Rgb{220, 30, 30});
  TempDir host_config("tqr-viewer-host");
  const int port = free_port_pair();
  write_file(host_config.path() / "config.json", "{\"port\": " + std::to_string(port) + "}");
  platform::ChildProcess host(PROGRAM, {"--headless", "--config-dir", host_config.path().string()},
                              {false, false, false});
  ASSERT_TRUE(wait_for([&] { return !port_free(port); }, 60s)) << "the host does not listen";
  const std::string key = app::HostConfig(host_config.path()).pairing_key();
  ASSERT_FALSE(key.empty());

  // The viewer on a display of its own, pairing with the host's key.
  XvfbDisplay viewer_display(1280, 800);
  TempDir viewer_config("tqr-viewer-config");
  ScopedEnv pairing("TARVOK_QUEST_PAIRING_KEY", key.c_str());
  platform::ChildProcess viewer(PROGRAM,
                                {"--connect", "127.0.0.1:" + std::to_string(port), "--config-dir",
                                 viewer_config.path().string()},
                                {false, false, false});
  const auto window = wait_for(
      [] {
        for (const auto& w : window_tree())
          if (w.name == "127.0.0.1 - Tarvok Quest Remote" && viewable(w.id))
            return std::optional<XWindow>(w);
        return std::optional<XWindow>();
      },
      60s);
  ASSERT_TRUE(window) << "no viewer window";
  EXPECT_EQ(window->width, 1120);
  EXPECT_EQ(window->height, 720);

  // The canvas (1120 x 672 under the toolbar) holds the 1280 x 800 screen at
  // 0.84: 1075 x 672, 22 pixels from the left.
  const int canvas_x = window->x, canvas_y = window->y + 48;
  auto screen = platform::ScreenCapturer::create();
  auto pixel = [&](int x, int y) {
    const auto image = screen->grab();
    const std::uint8_t* p = image.data + static_cast<std::size_t>(y) * image.stride + x * 4;
    return Rgb{p[2], p[1], p[0]};
  };
  auto reddish = [](Rgb c) { return c.r > 190 && c.g < 70 && c.b < 70; };
  // Away from the middle, where the host's own pointer is drawn into its picture.
  EXPECT_TRUE(wait_for([&] { return reddish(pixel(canvas_x + 300, canvas_y + 200)); }, 30s))
      << "the picture did not arrive";
  const Rgb margin = pixel(canvas_x + 5, canvas_y + 336);
  EXPECT_TRUE(margin.r == 0x05 && margin.g == 0x08 && margin.b == 0x0e);

  // A click at a quarter of the picture's width and three quarters of its
  // height puts the host's pointer at the same place of its screen.
  auto input = platform::InputInjector::create();
  input->move_pointer(canvas_x + 22 + 269, canvas_y + 504);
  input->button(platform::MouseButton::left, true);
  input->button(platform::MouseButton::left, false);
  EXPECT_TRUE(wait_for(
      [&] {
        return std::abs(host_desktop.pointer_x() - 320) <= 2 &&
               std::abs(host_desktop.pointer_y() - 600) <= 2;
      },
      10s))
      << host_desktop.pointer_x() << "," << host_desktop.pointer_y();

  viewer.terminate();
  host.terminate();
  EXPECT_TRUE(viewer.wait_for(15s));
  EXPECT_TRUE(host.wait_for(15s));
}

TEST(TrayProgram, WithoutADisplayTheDefaultStartSaysSoAndEnds) {
  IsolatedUserKey user_key;
  TempDir runtime("tqr-runtime");
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  ScopedEnv no_display("DISPLAY", nullptr);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv no_platform("QT_QPA_PLATFORM", nullptr);
  TempDir config("tqr-no-display");
  const auto result =
      platform::run_captured(PROGRAM, {"--config-dir", config.path().string()}, 60s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.error.find("No display for the desktop application"), std::string::npos)
      << result.error;
}

}  // namespace
}  // namespace tqr::test
