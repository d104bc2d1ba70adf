// The Windows program (the MinGW build, TarvokQuestRemote.exe) as a Windows
// owner meets it, run under Wine on Xvfb displays and driven from Linux as a
// person would: its tray icon in a real system tray (trayer), its windows as
// the X server shows them, clicks and keys through XTest. Run by the Windows
// step of the test command, which names the program in TQR_WINDOWS_EXECUTABLE
// and Wine's runner in TQR_WINE_RUN.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/config.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/screen.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/x11/window_tree.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

namespace tqr::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* MAIN_WINDOW = "Tarvok Quest Remote";

std::filesystem::path from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

// The Windows program under Wine. Wine maps the Linux file system to drive Z:
// and the working folder is on it, so Linux paths serve as arguments.
class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (exe_.empty() || wine_run_.empty())
      FAIL() << "TQR_WINDOWS_EXECUTABLE and TQR_WINE_RUN name the program and Wine's runner";
    ASSERT_TRUE(std::filesystem::exists(exe_)) << exe_;
  }
  // Every Wine process of the prefix ends with the test, Wine's own tray host
  // among them, so the next test's starts on that test's display.
  void TearDown() override { run_command("wineserver -k >/dev/null 2>&1"); }

  std::vector<std::string> with_exe(std::vector<std::string> args) const {
    args.insert(args.begin(), exe_.string());
    return args;
  }
  std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& args) const {
    return std::make_unique<platform::ChildProcess>(wine_run_, with_exe(args),
                                                    platform::ChildStreams{false, false, false});
  }
  platform::ProcessOutput run(const std::vector<std::string>& args) const {
    return platform::run_captured(wine_run_, with_exe(args), 120s);
  }

  std::filesystem::path exe_ = from_environment("TQR_WINDOWS_EXECUTABLE");
  std::filesystem::path wine_run_ = from_environment("TQR_WINE_RUN");
};

// The display as pixels, read back through the program's own X11 capture.
class Pixels {
 public:
  Pixels() : screen_(platform::ScreenCapturer::create()) {}
  Rgb at(int x, int y) {
    const auto image = screen_->grab();
    const std::uint8_t* p = image.data + static_cast<std::size_t>(y) * image.stride + x * 4;
    return Rgb{p[2], p[1], p[0]};
  }
  // The smallest rectangle holding every pixel of `window` for which `match`
  // holds; width 0 when none does.
  template <class Match>
  XWindow area(const XWindow& window, Match match) {
    const auto image = screen_->grab();
    int left = window.x + window.width, top = window.y + window.height, right = -1, bottom = -1;
    for (int y = window.y; y < window.y + window.height && y < image.height; ++y) {
      for (int x = window.x; x < window.x + window.width && x < image.width; ++x) {
        const std::uint8_t* p = image.data + static_cast<std::size_t>(y) * image.stride + x * 4;
        if (!match(Rgb{p[2], p[1], p[0]})) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    XWindow found;
    if (right < 0) return found;
    found.x = left;
    found.y = top;
    found.width = right - left + 1;
    found.height = bottom - top + 1;
    return found;
  }

 private:
  std::unique_ptr<platform::ScreenCapturer> screen_;
};

// A colour within a few steps of `wanted` (anti-aliased text keeps it only in
// the middle of its strokes).
auto near(Rgb wanted) {
  return [wanted](Rgb c) {
    return std::abs(c.r - wanted.r) <= 8 && std::abs(c.g - wanted.g) <= 8 &&
           std::abs(c.b - wanted.b) <= 8;
  };
}

// With TQR_SCREENSHOTS_DIR set (scripts/screenshots.sh --windows), the
// display as it is now goes to <dir>/windows-<name>.png, for a person to look at.
void snapshot(const std::string& name) {
  const auto folder = from_environment("TQR_SCREENSHOTS_DIR");
  if (folder.empty()) return;
  std::this_thread::sleep_for(500ms);  // whatever was asked for last is painted
  const auto file = folder / ("windows-" + name + ".png");
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (run_command("ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i " + display +
                  " -frames:v 1 '" + file.string() + "'") == 0)
    std::printf("wrote %s\n", file.c_str());
}

void click(platform::InputInjector& input, int x, int y) {
  input.move_pointer(x, y);
  std::this_thread::sleep_for(300ms);
  input.button(platform::MouseButton::left, true);
  std::this_thread::sleep_for(100ms);
  input.button(platform::MouseButton::left, false);
  std::this_thread::sleep_for(500ms);
}

TEST_F(WindowsProgram, StartsInTheTrayShowsItsWindowOnRequestAndExitsFromTheTrayMenu) {
  XvfbDisplay display(1280, 800);
  platform::ChildProcess trayer("trayer",
                                {"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "120", "--height", "32"},
                                {false, false, false});
  ASSERT_TRUE(wait_for(tray_panel_up));
  TempDir config("tqr-windows-tray");
  const int port = free_port_pair();
  write_file(config.path() / "config.json", "{\"port\": " + std::to_string(port) + "}");

  // Hidden, with its icon in the tray (Wine's tray icons have no name; the
  // panel holds none before the program starts), and the host listening.
  ASSERT_FALSE(docked_icon(""));
  auto program = start({"--config-dir", config.path().string()});
  ASSERT_TRUE(wait_for([&] { return port_listening(port); }, 90s)) << "the host does not listen";
  const auto icon = wait_for([] { return docked_icon(""); }, 60s);
  ASSERT_TRUE(icon) << "no tray icon";
  EXPECT_FALSE(shown_window(MAIN_WINDOW, 900));

  // "--show" from a second start brings the window up and ends.
  const auto second = run({"--show", "--config-dir", config.path().string()});
  EXPECT_EQ(second.exit_code, 0) << second.error;
  const auto window = wait_for([] { return shown_window(MAIN_WINDOW, 900); }, 30s);
  ASSERT_TRUE(window) << "the window was not shown";
  EXPECT_GE(window->width, 1050);
  EXPECT_GE(window->height, 690);
  // Drawn, not blank: the dark blue sidebar down its left side.
  Pixels pixels;
  XWindow sidebar;
  ASSERT_TRUE(wait_for(
      [&] {
        sidebar = pixels.area(*window, near(Rgb{0x10, 0x2a, 0x56}));
        return sidebar.height >= 600;
      },
      15s))
      << "no sidebar";
  EXPECT_LE(sidebar.x, window->x + 20);
  snapshot("devices");

  // "This computer" (the sidebar's second item) shows the pairing key (in teal)
  // and the address with the port (in blue) in its identity card.
  auto input = platform::InputInjector::create();
  click(*input, sidebar.x + sidebar.width / 2, sidebar.y + 150);
  XWindow content = *window;
  content.x = sidebar.x + sidebar.width;
  content.width = window->x + window->width - content.x;
  XWindow key_text;
  ASSERT_TRUE(wait_for(
      [&] {
        key_text = pixels.area(content, near(Rgb{0x0f, 0x9f, 0x8f}));
        return key_text.width > 200;
      },
      10s))
      << "no pairing key on show";
  const auto address_text = pixels.area(content, near(Rgb{0x1d, 0x4f, 0x91}));
  EXPECT_GT(address_text.width, 40) << "no address on show";
  EXPECT_LT(address_text.y, key_text.y);  // the address above the key
  snapshot("this-computer");

  // The tray menu's last item, "Exit": the program ends with status 0 and the
  // host with it. (The menu is a window of the program's own, under Wine
  // named after it; its keys do not reach it without a window manager.)
  input->move_pointer(icon->x + icon->width / 2, icon->y + icon->height / 2);
  std::this_thread::sleep_for(300ms);
  input->button(platform::MouseButton::right, true);
  std::this_thread::sleep_for(100ms);
  input->button(platform::MouseButton::right, false);
  const auto menu = wait_for(
      [] {
        for (const auto& w : window_tree())
          if (w.name == MAIN_WINDOW && w.width < 600 && w.height > 100 && viewable(w.id))
            return std::optional<XWindow>(w);
        return std::optional<XWindow>();
      },
      10s);
  ASSERT_TRUE(menu) << "no tray menu";
  snapshot("tray-menu");
  click(*input, menu->x + 40, menu->y + menu->height - 15);
  const auto status = program->wait_for(30s);
  ASSERT_TRUE(status) << "the program did not exit";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(port_listening(port));
  EXPECT_FALSE(docked_icon(""));
}

// A host on Linux shows a red screen on one display; the Windows program's
// "--connect" opens a viewer window on another, which paints that red and
// moves the host's pointer where it is clicked.
TEST_F(WindowsProgram, ConnectShowsALinuxHostsPictureAndAClickReachesIt) {
  XvfbDisplay host_display(1280, 800);
  X11TestClient host_desktop;
  host_desktop.paint(0, 0, 1280, 800, Rgb{220, 30, 30});
  TempDir host_config("tqr-windows-viewer-host");
  const int port = free_port_pair();
  write_file(host_config.path() / "config.json", "{\"port\": " + std::to_string(port) + "}");
  platform::ChildProcess host(TQR_EXECUTABLE,
                              {"--headless", "--config-dir", host_config.path().string()},
                              {false, false, false});
  ASSERT_TRUE(wait_for([&] { return !port_free(port); }, 60s)) << "the host does not listen";
  const std::string key = app::HostConfig(host_config.path()).pairing_key();
  ASSERT_FALSE(key.empty());

  XvfbDisplay viewer_display(1280, 800);
  TempDir viewer_config("tqr-windows-viewer");
  ScopedEnv pairing("TARVOK_QUEST_PAIRING_KEY", key.c_str());
  auto viewer = start({"--connect", "127.0.0.1:" + std::to_string(port), "--config-dir",
                       viewer_config.path().string()});
  const auto window =
      wait_for([] { return shown_window("127.0.0.1 - Tarvok Quest Remote", 600); }, 90s);
  ASSERT_TRUE(window) << "no viewer window";

  // The host's screen, scaled into the window with its shape kept.
  Pixels pixels;
  auto reddish = [](Rgb c) { return c.r > 190 && c.g < 70 && c.b < 70; };
  XWindow picture;
  ASSERT_TRUE(wait_for(
      [&] {
        picture = pixels.area(*window, reddish);
        return picture.width > 400;
      },
      30s))
      << "the picture did not arrive";
  EXPECT_NEAR(static_cast<double>(picture.width) / picture.height, 1280.0 / 800.0, 0.03);
  snapshot("viewer");

  // A click at a quarter of the picture's width and three quarters of its
  // height puts the host's pointer at the same place of its screen.
  auto input = platform::InputInjector::create();
  input->move_pointer(picture.x + picture.width / 4, picture.y + picture.height * 3 / 4);
  input->button(platform::MouseButton::left, true);
  input->button(platform::MouseButton::left, false);
  EXPECT_TRUE(wait_for(
      [&] {
        return std::abs(host_desktop.pointer_x() - 320) <= 4 &&
               std::abs(host_desktop.pointer_y() - 600) <= 4;
      },
      15s))
      << host_desktop.pointer_x() << "," << host_desktop.pointer_y();

  viewer->kill();
  host.terminate();
  EXPECT_TRUE(host.wait_for(15s));
}

}  // namespace
}  // namespace tqr::test
