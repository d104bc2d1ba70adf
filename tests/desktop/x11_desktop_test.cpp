// Input and clipboard through the real X11 backends, against a private Xvfb
// display, observed by an ordinary X client and by the xclip program.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "desktop/clipboard.h"
#include "desktop/image.h"
#include "desktop/input.h"
#include "support/desktop/input_events.h"
#include "support/temp_dir.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

namespace tqr::desktop {
namespace {

using nlohmann::json;
using test::SeenEvent;

using test::event_of;
using test::inject;

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
  }
};

// ---- input -----------------------------------------------------------------

TEST_F(X11DesktopTest, PointerAndButtonsLandOnThePrimaryMonitor) {
  test::XvfbDisplay display(1920, 1080);
  test::X11TestClient client;
  auto injector = platform::InputInjector::create();
  InputDispatcher input(*injector);

  struct Case {
    double x, y;
    int px, py;
  };
  for (const Case c : {Case{0.5, 0.5, 960, 540}, Case{1, 1, 1919, 1079}, Case{2, -0.3, 1919, 0},
                       Case{0.25, 0.75, 480, 809}}) {
    inject(input, {{"event", "pointer"}, {"x", c.x}, {"y", c.y}});
    EXPECT_EQ(client.pointer_x(), c.px) << c.x;
    EXPECT_EQ(client.pointer_y(), c.py) << c.y;
  }

  HeldInputSet held;
  for (const char* name : {"left", "middle", "right"}) {
    const json press{{"event", "button"}, {"button", name}, {"down", true}};
    remember_held(held, event_of(press));
    inject(input, press);
  }
  EXPECT_EQ(client.pointer_buttons(), 7u);
  // A client that goes away has everything released.
  for (const auto& release : release_events(held)) input.inject(release);
  EXPECT_EQ(client.pointer_buttons(), 0u);
}

TEST_F(X11DesktopTest, PointerMapsOntoTheRandrPrimaryAtItsOffset) {
  test::XvfbDisplay display(640, 480);
  test::X11TestClient client;
  client.set_monitors({{320, 240, 320, 240}});
  auto injector = platform::InputInjector::create();
  InputDispatcher input(*injector);
  inject(input, {{"event", "pointer"}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(client.pointer_x(), 320);
  EXPECT_EQ(client.pointer_y(), 240);
  inject(input, {{"event", "pointer"}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(client.pointer_x(), 639);
  EXPECT_EQ(client.pointer_y(), 479);
}

std::vector<unsigned> buttons_pressed(const std::vector<SeenEvent>& events) {
  std::vector<unsigned> out;
  for (const auto& e : events) {
    if (e.kind == SeenEvent::button_press) out.push_back(e.button);
  }
  return out;
}

TEST_F(X11DesktopTest, WheelNotchesBecomeButtonFourAndFiveClicks) {
  test::XvfbDisplay display(320, 240);
  test::X11TestClient client;
  client.open_input_window(0, 0, 320, 240);
  auto injector = platform::InputInjector::create();
  InputDispatcher input(*injector);
  inject(input, {{"event", "pointer"}, {"x", 0.5}, {"y", 0.5}});
  inject(input, {{"event", "wheel"}, {"delta", 240}});    // two notches away from the user
  inject(input, {{"event", "wheel"}, {"delta", -5000}});  // clamped to ten notches down
  EXPECT_EQ(buttons_pressed(client.take_events(24)),
            (std::vector<unsigned>{4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}));
  // Parts of a notch add up.
  inject(input, {{"event", "wheel"}, {"delta", 60}});
  inject(input, {{"event", "wheel"}, {"delta", 60}});
  EXPECT_EQ(buttons_pressed(client.take_events(2)), (std::vector<unsigned>{4}));
}

TEST_F(X11DesktopTest, KeysAndTextReachTheFocusedWindow) {
  test::XvfbDisplay display(320, 240);
  test::X11TestClient client;
  client.open_input_window(0, 0, 320, 240);
  auto injector = platform::InputInjector::create();
  InputDispatcher input(*injector);

  inject(input, {{"event", "keycode"}, {"code", 65}, {"down", true}});  // A key
  inject(input, {{"event", "keycode"}, {"code", 65}, {"down", false}});
  inject(input, {{"event", "key"}, {"key", "ENTER"}, {"down", true}});
  inject(input, {{"event", "key"}, {"key", "enter"}, {"down", false}});
  const auto keys = client.take_events(4);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].kind, SeenEvent::key_press);
  EXPECT_EQ(keys[0].character, U'a');
  EXPECT_EQ(keys[1].kind, SeenEvent::key_release);
  EXPECT_EQ(keys[2].character, U'\n');

  // Capitals, characters the keyboard map lacks, and one beyond the BMP.
  const std::u32string expected = U"Hi, W\u00e9lt \u20ac\u00e9\U0001F600!";
  inject(input,
         {{"event", "text"}, {"text", "Hi, W\xC3\xA9lt \xE2\x82\xAC\xC3\xA9\xF0\x9F\x98\x80!"}});
  std::u32string typed;
  for (const auto& e : client.take_events(expected.size() * 2 + 6)) {
    if (e.kind == SeenEvent::key_press && e.character) typed += e.character;
  }
  EXPECT_TRUE(typed == expected) << "typed " << typed.size() << " characters";
}

// ---- clipboard ----------------------------------------------------------------

std::string xclip_out(const std::string& target) {
  std::string out;
  EXPECT_EQ(test::run_command("xclip -selection clipboard -o -t " + target, &out), 0) << target;
  return out;
}

// Waits until the clipboard's number moves past `seen` (the owner thread
// counts XFixes notifications as they arrive).
bool sequence_moves(Clipboard& clipboard, std::uint32_t seen) {
  for (int i = 0; i < 500; ++i) {
    if (clipboard.clipboard_sequence() != seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Has xclip offer a file's contents, and waits until it owns the clipboard
// (it takes ownership from the background, after the command returned).
void xclip_in(Clipboard& clipboard, const std::filesystem::path& file, const std::string& target) {
  const std::uint32_t seen = clipboard.clipboard_sequence();
  ASSERT_EQ(test::run_command("xclip -selection clipboard -t " + target + " -i '" + file.string() +
                              "' >/dev/null 2>&1"),
            0);
  ASSERT_TRUE(sequence_moves(clipboard, seen)) << "xclip did not take the clipboard";
}

bool xclip_available() {
  return test::run_command("command -v xclip >/dev/null") == 0;
}

TEST_F(X11DesktopTest, TextCrossesBothWaysWithXclip) {
  if (!xclip_available()) GTEST_SKIP() << "xclip is not installed";
  test::XvfbDisplay display(320, 240);
  test::TempDir dir;
  auto system = platform::SystemClipboard::create();
  Clipboard clipboard(*system);
  EXPECT_EQ(clipboard.clipboard_get(), std::nullopt);  // nobody owns it yet

  const std::string from_other = "from xclip: \xC3\xA9\xF0\x9F\x98\x80";
  test::write_file(dir / "in.txt", from_other);
  xclip_in(clipboard, dir / "in.txt", "UTF8_STRING");
  EXPECT_EQ(clipboard.clipboard_get(), from_other);

  const std::uint32_t seen = clipboard.clipboard_sequence();
  EXPECT_TRUE(clipboard.clipboard_set("ours \xE2\x82\xAC"));
  EXPECT_TRUE(sequence_moves(clipboard, seen));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "ours \xE2\x82\xAC");
  EXPECT_EQ(xclip_out("STRING"), "ours ?");  // Latin-1 has no euro sign
  const std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_EQ(clipboard.clipboard_get(), "ours \xE2\x82\xAC");

  // Only the first 16384 characters are put on the clipboard.
  EXPECT_TRUE(clipboard.clipboard_set(std::string(20000, 'q')));
  EXPECT_EQ(xclip_out("UTF8_STRING").size(), 16384u);

  // A large text from another program arrives in pieces (INCR).
  const std::string large(3'000'000, 'L');
  test::write_file(dir / "large.txt", large);
  xclip_in(clipboard, dir / "large.txt", "UTF8_STRING");
  EXPECT_EQ(clipboard.clipboard_get(), large);
}

Image noise(int width, int height, int channels) {
  Image image{width, height, channels, {}};
  std::uint32_t state = 12345;
  for (int i = 0; i < width * height * channels; ++i) {
    state = state * 1103515245 + 12345;
    image.pixels.push_back(static_cast<std::uint8_t>(state >> 16));
  }
  return image;
}

TEST_F(X11DesktopTest, ImagesCrossBothWaysWithXclip) {
  if (!xclip_available()) GTEST_SKIP() << "xclip is not installed";
  test::XvfbDisplay display(320, 240);
  test::TempDir dir;
  auto system = platform::SystemClipboard::create();
  Clipboard clipboard(*system);

  // Another program's RGBA picture comes back as an RGBA PNG of the same pixels.
  const Image rgba = noise(40, 30, 4);
  test::write_file(
      dir / "rgba.png",
      std::string(reinterpret_cast<const char*>(encode_png(rgba).data()), encode_png(rgba).size()));
  xclip_in(clipboard, dir / "rgba.png", "image/png");
  EXPECT_EQ(clipboard.clipboard_get(), std::nullopt);
  const auto got = clipboard.clipboard_image_get();
  ASSERT_TRUE(got);
  const DecodedImage decoded = decode_png(*got, MAX_CLIPBOARD_PIXELS);
  ASSERT_EQ(decoded.status, DecodedImage::Status::ok);
  EXPECT_EQ(decoded.image.channels, 4);
  EXPECT_EQ(decoded.image.pixels, rgba.pixels);

  // A received picture with transparency goes on the clipboard without alpha;
  // it is large enough to leave in pieces (INCR).
  const Image big = noise(400, 300, 4);
  const auto sent = encode_png(big);
  ASSERT_GT(sent.size(), 256u * 1024);
  ASSERT_TRUE(clipboard.clipboard_image_set(sent));
  EXPECT_NE(xclip_out("TARGETS").find("image/png"), std::string::npos);
  const std::string served = xclip_out("image/png");
  const DecodedImage back = decode_png(
      std::span(reinterpret_cast<const std::uint8_t*>(served.data()), served.size()), 1'000'000);
  ASSERT_EQ(back.status, DecodedImage::Status::ok);
  EXPECT_EQ(back.image.channels, 3);
  EXPECT_EQ(back.image.pixels, without_alpha(big).pixels);
  // Reading our own picture back gives the very bytes served, so a watcher
  // comparing digests does not echo it.
  const auto own = clipboard.clipboard_image_get();
  ASSERT_TRUE(own);
  EXPECT_EQ(std::string(own->begin(), own->end()), served);
  // What the watchers compare: one digest for the picture put there and the one
  // read back, whatever file brought it.
  const auto put = clipboard.clipboard_picture_set(encode_png(without_alpha(big), 1));
  ASSERT_TRUE(put);
  const auto read_back = clipboard.clipboard_picture_get();
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->digest, *put);
  EXPECT_EQ(*put, picture_digest(big));

  EXPECT_FALSE(clipboard.clipboard_image_set(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(clipboard.clipboard_picture_set(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(X11DesktopTest, PicturesOverThePixelLimitAreNotSent) {
  if (!xclip_available()) GTEST_SKIP() << "xclip is not installed";
  test::XvfbDisplay display(320, 240);
  test::TempDir dir;
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("clipboard-test", ring));

  const Image huge{8000, 6000, 3, std::vector<std::uint8_t>(8000u * 6000u * 3u, 0x55)};
  const auto png = encode_png(huge);
  test::write_file(dir / "huge.png", std::string(png.begin(), png.end()));
  auto system = platform::SystemClipboard::create();
  Clipboard clipboard(*system);
  xclip_in(clipboard, dir / "huge.png", "image/png");
  EXPECT_EQ(clipboard.clipboard_image_get(), std::nullopt);
  EXPECT_FALSE(clipboard.clipboard_image_set(png));  // received: refused before decoding

  const auto lines = ring->last_formatted();
  spdlog::set_default_logger(previous);
  bool logged = false;
  for (const auto& line : lines) {
    logged |= line.find("Clipboard image too large to sync: 8000x6000") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tqr::desktop
