#include "host/picture_feed.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "video/capture.h"

namespace tqr::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr std::array<std::uint8_t, 3> BACKGROUND{10, 20, 30};  // blue, green, red
constexpr std::uint32_t WHITE = 0xffffffff;

// The screen the feed grabs, as the test sets it: one colour, a pointer or
// none, and the changes it reports.
struct Screen {
  std::mutex mutex;
  int width = 8;
  int height = 6;
  std::array<std::uint8_t, 3> colour = BACKGROUND;
  std::optional<platform::PointerImage> pointer =
      platform::PointerImage{1, 1, 2, 2, 7, {WHITE, WHITE, WHITE, WHITE}};
  int grabs = 0;
  std::function<void()> report;

  void change(std::array<std::uint8_t, 3> to) {
    {
      std::lock_guard lock(mutex);
      colour = to;
    }
    report();
  }
  void move_pointer(int left, int top) {
    std::lock_guard lock(mutex);
    pointer->left = left;
    pointer->top = top;
  }
  int grab_count() {
    std::lock_guard lock(mutex);
    return grabs;
  }
};

class FakeCapturer : public platform::ScreenCapturer {
 public:
  explicit FakeCapturer(Screen& screen) : screen_(screen) {}
  platform::BgraImage grab() override {
    std::lock_guard lock(screen_.mutex);
    ++screen_.grabs;
    // Rows 4 bytes longer than the picture: the feed must leave the padding out.
    const std::size_t stride = static_cast<std::size_t>(screen_.width) * 4 + 4;
    pixels_.assign(stride * screen_.height, 0xEE);
    for (int y = 0; y < screen_.height; ++y) {
      for (int x = 0; x < screen_.width; ++x) {
        std::uint8_t* p = pixels_.data() + y * stride + x * 4;
        p[0] = screen_.colour[0];
        p[1] = screen_.colour[1];
        p[2] = screen_.colour[2];
        p[3] = 0;
      }
    }
    return {pixels_.data(), screen_.width, screen_.height, stride};
  }
  platform::BgraImage grab_fallback() override { return grab(); }
  std::optional<platform::PointerImage> pointer() override {
    std::lock_guard lock(screen_.mutex);
    return screen_.pointer;
  }

 private:
  Screen& screen_;
  std::vector<std::uint8_t> pixels_;
};

class FakeChanges : public platform::ScreenChanges {
 public:
  bool watching() const override { return true; }
};

std::unique_ptr<PictureFeed> make_feed(Screen& screen) {
  return PictureFeed::create([&screen] { return std::make_unique<FakeCapturer>(screen); },
                             [&screen](std::function<void()> changed) {
                               screen.report = std::move(changed);
                               return std::make_unique<FakeChanges>();
                             });
}

// The luma of a colour in BT.601's limited range, from the standard's own
// formula.
int luma_of(std::array<std::uint8_t, 3> bgr) {
  return static_cast<int>(
      std::lround(16 + (65.481 * bgr[2] + 128.553 * bgr[1] + 24.966 * bgr[0]) / 255));
}

// What a stand-in encoder (cat into a file) has received: whole NV12 pictures
// of `width` x `height`, nothing between them.
class Received {
 public:
  Received(fs::path file, int width, int height)
      : file_(std::move(file)),
        bytes_(static_cast<std::size_t>(width) * height * 3 / 2),
        width_(width),
        height_(height) {}

  // Waits until at least `count` pictures have come (or 5 s passed); how many did.
  std::size_t wait_for(std::size_t count) {
    for (int i = 0; i < 500 && pictures() < count; ++i) std::this_thread::sleep_for(10ms);
    return pictures();
  }
  // Waits until the latest picture is `want` (see picture()); whether it came.
  bool wait_for_latest(const std::string& want, std::array<std::uint8_t, 3> changed = {}) {
    for (int i = 0; i < 500; ++i) {
      const std::size_t count = pictures();
      if (count > 0 && picture(count - 1, changed) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The bytes of picture `index`.
  std::vector<std::uint8_t> bytes(std::size_t index) const {
    const std::string all = test::read_file(file_);
    const auto* first = reinterpret_cast<const std::uint8_t*>(all.data()) + index * bytes_;
    return {first, first + bytes_};
  }
  std::size_t pictures() const {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    return ec ? 0 : size / bytes_;
  }
  // Each pixel of picture `index` by its luma as 'W' (the pointer's white),
  // 'B' (the background), 'N' (the new colour) or '?', row by row.
  std::string picture(std::size_t index, std::array<std::uint8_t, 3> changed = {}) const {
    const std::string all = test::read_file(file_);
    const auto near = [](int luma, int want) { return std::abs(luma - want) <= 1; };
    std::string out;
    const std::size_t first = index * bytes_;
    for (std::size_t at = first; at < first + static_cast<std::size_t>(width_) * height_; ++at) {
      const int luma = static_cast<std::uint8_t>(all[at]);
      out += near(luma, 235)                   ? 'W'
             : near(luma, luma_of(BACKGROUND)) ? 'B'
             : near(luma, luma_of(changed))    ? 'N'
                                               : '?';
      if ((at - first + 1) % static_cast<std::size_t>(width_) == 0) out += '\n';
    }
    return out;
  }

 private:
  fs::path file_;
  std::size_t bytes_;
  int width_;
  int height_;
};

// The whole NV12 picture of a screen of `colour` with the white 2 x 2 pointer
// at (left, top), converted in one piece: the feed, which converts the band
// under the pointer apart from the rest, must put out the same bytes.
std::vector<std::uint8_t> screen_with_pointer(int width, int height,
                                              std::array<std::uint8_t, 3> colour, int left,
                                              int top) {
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * height * 4, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool pointer = x >= left && x < left + 2 && y >= top && y < top + 2;
      for (int i = 0; i < 3; ++i) {
        bgrx[(static_cast<std::size_t>(y) * width + x) * 4 + i] = pointer ? 255 : colour[i];
      }
    }
  }
  std::vector<std::uint8_t> nv12(video::nv12_bytes(width, height));
  video::bgrx_to_nv12(bgrx.data(), static_cast<std::size_t>(width) * 4, width, height, 0, height,
                      nv12.data());
  return nv12;
}

std::unique_ptr<platform::ChildProcess> cat_into(const fs::path& file) {
  return std::make_unique<platform::ChildProcess>(
      "/bin/sh", std::vector<std::string>{"-c", "cat > '" + file.string() + "'"},
      platform::ChildStreams{true, false, false});
}

// The encoder gets the screen with the pointer drawn in: at once, when the
// screen changes, when only the pointer moves (no new grab: the last one is
// sent again with the pointer at its new place), once a second while nothing
// happens, and at the full rate while a key picture is wanted.
TEST(PictureFeed, SendsEachChangeAndPointerMoveWithThePointerDrawnIn) {
  TempDir dir;
  Screen screen;
  auto feed = make_feed(screen);
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->input().options,
            (std::vector<std::string>{"-pix_fmt", "nv12", "-video_size", "8x6",
                                      "-use_wallclock_as_timestamps", "1"}));
  auto encoder = cat_into(dir / "pictures");
  Received received(dir / "pictures", 8, 6);
  std::atomic<bool> stop{false};
  auto run = std::async(std::launch::async, [&] { feed->run(*encoder, stop); });

  ASSERT_GE(received.wait_for(1), 1u);
  EXPECT_EQ(received.picture(0),
            "BBBBBBBB\n"
            "BWWBBBBB\n"
            "BWWBBBBB\n"
            "BBBBBBBB\n"
            "BBBBBBBB\n"
            "BBBBBBBB\n");
  EXPECT_EQ(received.bytes(0), screen_with_pointer(8, 6, BACKGROUND, 1, 1));
  const int grabs = screen.grab_count();

  screen.move_pointer(5, 3);
  EXPECT_TRUE(
      received.wait_for_latest("BBBBBBBB\n"
                               "BBBBBBBB\n"
                               "BBBBBBBB\n"
                               "BBBBBWWB\n"
                               "BBBBBWWB\n"
                               "BBBBBBBB\n"));
  EXPECT_EQ(received.bytes(received.pictures() - 1), screen_with_pointer(8, 6, BACKGROUND, 5, 3));
  EXPECT_EQ(screen.grab_count(), grabs) << "a pointer move grabbed the screen again";

  constexpr std::array<std::uint8_t, 3> NEW{200, 100, 50};
  screen.change(NEW);
  const std::string changed =
      "NNNNNNNN\n"
      "NNNNNNNN\n"
      "NNNNNNNN\n"
      "NNNNNWWN\n"
      "NNNNNWWN\n"
      "NNNNNNNN\n";
  ASSERT_TRUE(received.wait_for_latest(changed, NEW));
  EXPECT_EQ(screen.grab_count(), grabs + 1);
  // A still screen: the same picture once a second, not grabbed again.
  const std::size_t after_change = received.pictures();
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(received.pictures(), after_change + 1) << "a still screen was not sent again";
  EXPECT_LE(received.pictures(), after_change + 4) << "a still screen was sent at the full rate";
  EXPECT_EQ(received.picture(received.pictures() - 1, NEW), changed);
  EXPECT_EQ(screen.grab_count(), grabs + 1) << "a still screen was grabbed again";

  // A viewer waiting for a key picture: the full rate (60 a second; here at
  // least a sixth of that, whatever the machine's load) until it came.
  feed->want_key(true);
  const std::size_t wanted = received.pictures();
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(received.pictures(), wanted + 5) << "a wanted key sent no pictures";
  feed->want_key(false);
  std::this_thread::sleep_for(100ms);
  const std::size_t got = received.pictures();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(received.pictures(), got + 3) << "pictures went on at the full rate";
  EXPECT_EQ(screen.grab_count(), grabs + 1);

  // Half outside the picture, then hidden.
  screen.move_pointer(7, 5);
  EXPECT_TRUE(
      received.wait_for_latest("NNNNNNNN\n"
                               "NNNNNNNN\n"
                               "NNNNNNNN\n"
                               "NNNNNNNN\n"
                               "NNNNNNNN\n"
                               "NNNNNNNW\n",
                               NEW));
  {
    std::lock_guard lock(screen.mutex);
    screen.pointer.reset();
  }
  EXPECT_TRUE(
      received.wait_for_latest("NNNNNNNN\n"
                               "NNNNNNNN\n"
                               "NNNNNNNN\n"
                               "NNNNNNNN\n"
                               "NNNNNNNN\n"
                               "NNNNNNNN\n",
                               NEW));

  // A new screen size ends the run by itself, its input closed: the encoder
  // (here cat) reads the end and ends too, with whole pictures only.
  {
    std::lock_guard lock(screen.mutex);
    screen.width = 10;
  }
  screen.report();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(encoder->wait_for(5000ms), 0);
  EXPECT_EQ(fs::file_size(dir / "pictures") % (8 * 6 * 3 / 2), 0u);
}

// A run ends when told to, and when the encoder no longer reads; either way the
// next run (the next encoder) starts with a picture at once.
TEST(PictureFeed, ARunEndsWhenStoppedOrWhenTheEncoderStopsReading) {
  TempDir dir;
  Screen screen;
  auto feed = make_feed(screen);
  ASSERT_TRUE(feed);

  platform::ChildProcess gone("/bin/sh", {"-c", "exit 0"},
                              platform::ChildStreams{true, false, false});
  ASSERT_EQ(gone.wait_for(5000ms), 0);
  std::atomic<bool> stop{false};
  auto run = std::async(std::launch::async, [&] { feed->run(gone, stop); });
  EXPECT_EQ(run.wait_for(5s), std::future_status::ready) << "a write to an ended encoder hung";

  auto encoder = cat_into(dir / "pictures");
  Received received(dir / "pictures", 8, 6);
  run = std::async(std::launch::async, [&] { feed->run(*encoder, stop); });
  EXPECT_EQ(received.wait_for(1), 1u);
  stop = true;
  feed->wake();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(encoder->wait_for(5000ms), 0);
}

// No watch (Windows, a display without DAMAGE) or no first grab: no feed, and
// the encoder grabs on its own.
TEST(PictureFeed, NoneWithoutAWatchOrAFirstGrab) {
  Screen screen;
  EXPECT_FALSE(PictureFeed::create([&screen] { return std::make_unique<FakeCapturer>(screen); },
                                   [](std::function<void()>) { return nullptr; }));
  struct Failing : FakeCapturer {
    using FakeCapturer::FakeCapturer;
    platform::BgraImage grab() override {
      throw platform::CaptureSystemError("Lost the connection to the X display");
    }
  };
  EXPECT_FALSE(
      PictureFeed::create([&screen] { return std::make_unique<Failing>(screen); },
                          [](std::function<void()>) { return std::make_unique<FakeChanges>(); }));
  EXPECT_FALSE(PictureFeed::create({}, {}));
}

}  // namespace
}  // namespace tqr::host
