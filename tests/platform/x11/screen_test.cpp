#include "platform/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/input.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

namespace tqr::platform {
namespace {

using test::Rgb;
using test::X11TestClient;
using test::XvfbDisplay;

// Blue, green, red of the pixel at (x, y).
Rgb pixel(const BgraImage& image, int x, int y) {
  const std::uint8_t* p = image.data + static_cast<std::size_t>(y) * image.stride + x * 4;
  return {p[2], p[1], p[0]};
}

void expect_colour(const BgraImage& image, int x, int y, Rgb want) {
  const Rgb got = pixel(image, x, y);
  EXPECT_EQ(got.r, want.r) << "at " << x << "," << y;
  EXPECT_EQ(got.g, want.g) << "at " << x << "," << y;
  EXPECT_EQ(got.b, want.b) << "at " << x << "," << y;
}

class X11ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
  }
};

TEST_F(X11ScreenTest, BothGrabMethodsSeeWhatAClientDrew) {
  XvfbDisplay display(320, 200);
  X11TestClient client;
  client.paint(0, 0, 160, 200, {255, 0, 0});
  client.paint(160, 0, 160, 100, {0, 200, 50});
  client.paint(160, 100, 160, 100, {10, 20, 250});

  auto capturer = ScreenCapturer::create();
  for (int round = 0; round < 2; ++round) {  // the second grab reuses the segment
    const BgraImage image = capturer->grab();
    ASSERT_EQ(image.width, 320);
    ASSERT_EQ(image.height, 200);
    expect_colour(image, 10, 10, {255, 0, 0});
    expect_colour(image, 300, 50, {0, 200, 50});
    expect_colour(image, 300, 150, {10, 20, 250});
  }
  const BgraImage plain = capturer->grab_fallback();
  ASSERT_EQ(plain.width, 320);
  expect_colour(plain, 300, 150, {10, 20, 250});
  // Back to the shared-memory method after the fallback.
  expect_colour(capturer->grab(), 10, 190, {255, 0, 0});
}

TEST_F(X11ScreenTest, OnlyThePrimaryMonitorIsGrabbedAndMeasured) {
  XvfbDisplay display(640, 240);
  X11TestClient client;
  client.paint(0, 0, 320, 240, {255, 0, 0});
  client.paint(320, 0, 320, 240, {0, 0, 255});
  client.set_monitors({{320, 0, 320, 240}, {0, 0, 320, 240}});

  const auto size = primary_screen_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (ScreenSize{320, 240}));
  EXPECT_EQ(primary_monitor_rect(), (MonitorRect{320, 0, 320, 240, true}));
  auto capturer = ScreenCapturer::create();
  const BgraImage image = capturer->grab();
  ASSERT_EQ(image.width, 320);
  expect_colour(image, 0, 0, {0, 0, 255});
  expect_colour(image, 319, 239, {0, 0, 255});

  const MonitorEnumeration found = enumerate_monitors();
  EXPECT_TRUE(found.error.empty()) << found.error;
  // Xvfb keeps the monitor of its one output beside the ones added.
  const std::vector<MonitorRect> expected{
      {320, 0, 320, 240, true}, {0, 0, 320, 240, false}, {0, 0, 640, 240, false}};
  EXPECT_EQ(found.monitors, expected);
}

TEST_F(X11ScreenTest, AScreenWithoutAPrimaryMonitorIsGrabbedWhole) {
  XvfbDisplay display(400, 300);
  EXPECT_EQ(primary_screen_size(), (ScreenSize{400, 300}));
  EXPECT_EQ(primary_monitor_rect(), (MonitorRect{0, 0, 400, 300, true}));
  auto capturer = ScreenCapturer::create();
  const BgraImage image = capturer->grab();
  EXPECT_EQ(image.width, 400);
  EXPECT_EQ(image.height, 300);
}

TEST(X11ScreenWithoutDisplay, EveryGrabFailsAsASystemError) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  setenv("DISPLAY", ":987", 1);  // nothing listens there
  auto capturer = ScreenCapturer::create();
  EXPECT_THROW(capturer->grab(), CaptureSystemError);
  EXPECT_THROW(capturer->grab_fallback(), CaptureSystemError);
  EXPECT_FALSE(primary_screen_size());
  EXPECT_FALSE(primary_monitor_rect());
  EXPECT_TRUE(enumerate_monitors().monitors.empty());
  EXPECT_FALSE(enumerate_monitors().error.empty());
  std::vector<std::uint8_t> buffer;
  try {
    capture_windows_gdi(buffer);
    ADD_FAILURE() << "GDI capture worked without Windows";
  } catch (const CaptureSystemError& e) {
    EXPECT_STREQ(e.what(), "Windows GDI capture is unavailable");
  }
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST_F(X11ScreenTest, AGrabAfterTheServerWentAwayFailsWithoutEndingTheProcess) {
  auto capturer = ScreenCapturer::create();
  {
    XvfbDisplay display(200, 100);
    capturer->grab();
  }
  // The old connection is dead and DISPLAY no longer names a server.
  EXPECT_THROW(capturer->grab(), CaptureSystemError);
  XvfbDisplay again(120, 80);
  EXPECT_EQ(capturer->grab().width, 120);
}

// Sessions start and end on worker threads while others grab, inject and
// announce the screen: each thread opens and closes display connections of its
// own. The display library's extension bookkeeping is shared by the whole
// process, so this is where a missing lock shows, as heap corruption that the
// sanitizer build reports (or a crash).
TEST_F(X11ScreenTest, ManyThreadsMeasureGrabAndInjectAtOnce) {
  XvfbDisplay display(320, 200);
  const ScreenSize size{320, 200};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> wrong{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (std::chrono::steady_clock::now() < until) {
        switch ((t + rounds.fetch_add(1)) % 4) {
          case 0:
            if (primary_screen_size() != size) ++wrong;
            break;
          case 1:
            if (enumerate_monitors().monitors.empty()) ++wrong;
            break;
          case 2: {
            auto capturer = ScreenCapturer::create();
            if (capturer->grab().width != size.width) ++wrong;
            break;
          }
          default: {
            auto injector = InputInjector::create();
            injector->move_pointer(t * 10, t * 5);
            if (injector->pointer_area() != size) ++wrong;
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(rounds.load(), 100);
}

// The size and the monitors are asked for by every incoming connection's
// greeting: asking must not make the server take a new client each time.
TEST_F(X11ScreenTest, AskingForTheScreenManyTimesOpensNoNewClient) {
  XvfbDisplay display(320, 200);
  ASSERT_EQ(primary_screen_size(), (ScreenSize{320, 200}));
  const int before = display.open_descriptors();
  std::atomic<bool> asking{true};
  std::atomic<int> most{before};
  std::thread watcher([&] {
    while (asking) most = std::max(most.load(), display.open_descriptors());
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(primary_screen_size(), (ScreenSize{320, 200}));
    EXPECT_FALSE(enumerate_monitors().monitors.empty());
  }
  asking = false;
  watcher.join();
  EXPECT_EQ(most.load(), before);
}

// Counts the reports of a DAMAGE watch and waits for them.
class ChangeReports {
 public:
  std::function<void()> reporter() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      more_.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool reach(int wanted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return more_.wait_for(lock, limit, [&] { return count_ >= wanted; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable more_;
  int count_ = 0;
};

// The pointer, which grabs leave out, is reported with its picture where it is
// over the primary monitor; only its place changes when it moves.
TEST_F(X11ScreenTest, ThePointerIsReportedWhereItIsOverThePrimaryMonitor) {
  XvfbDisplay display(640, 240);
  X11TestClient client;
  client.set_monitors({{320, 0, 320, 240}});  // the right half is primary
  auto capturer = ScreenCapturer::create();
  capturer->grab();
  auto injector = InputInjector::create();
  const struct {
    int x, y;  // on the primary monitor
  } places[] = {{80, 100}, {130, 40}, {0, 0}};
  std::optional<PointerImage> first;
  for (const auto& place : places) {
    SCOPED_TRACE(std::to_string(place.x) + "," + std::to_string(place.y));
    injector->move_pointer(place.x, place.y);
    const auto pointer = capturer->pointer();
    ASSERT_TRUE(pointer);
    EXPECT_GT(pointer->width, 0);
    EXPECT_GT(pointer->height, 0);
    ASSERT_EQ(pointer->argb.size(), static_cast<std::size_t>(pointer->width) * pointer->height);
    EXPECT_TRUE(std::any_of(pointer->argb.begin(), pointer->argb.end(), [](std::uint32_t argb) {
      return (argb >> 24) != 0;
    })) << "an invisible pointer";
    // The hot spot is the place moved to, in the primary monitor's coordinates.
    EXPECT_LE(pointer->left, place.x);
    EXPECT_GT(pointer->left + pointer->width, place.x);
    EXPECT_LE(pointer->top, place.y);
    EXPECT_GT(pointer->top + pointer->height, place.y);
    if (!first) {
      first = pointer;
      continue;
    }
    EXPECT_EQ(pointer->left - first->left, place.x - places[0].x);
    EXPECT_EQ(pointer->top - first->top, place.y - places[0].y);
    EXPECT_EQ(pointer->serial, first->serial);
    EXPECT_EQ(pointer->argb, first->argb);
  }
}

TEST_F(X11ScreenTest, EachChangeIsReportedAStillScreenIsNotAndAGoneWatchIsSilent) {
  using namespace std::chrono_literals;
  XvfbDisplay display(320, 200);
  X11TestClient client;
  client.paint(0, 0, 320, 200, {0, 0, 0});
  ChangeReports reports;
  auto changes = ScreenChanges::create(reports.reporter());
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->watching());
  // What was drawn just before the watch began may still be reported once;
  // after that, a still screen is not.
  std::this_thread::sleep_for(300ms);
  const int settled = reports.count();
  EXPECT_FALSE(reports.reach(settled + 1, 300ms)) << "a still screen was reported as changed";

  // Each drawing is reported: the watch is armed again after each report.
  for (int round = 1; round <= 3; ++round) {
    const int before = reports.count();
    client.paint(10 * round, 10, 40, 40, {255, 0, static_cast<std::uint8_t>(round * 60)});
    EXPECT_TRUE(reports.reach(before + 1, 5s)) << "round " << round;
  }

  changes.reset();
  const int last = reports.count();
  client.paint(0, 0, 320, 200, {0, 255, 0});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports.count(), last);
}

// The stream goes back to grabbing on its ticks when the watch ends on its own.
TEST_F(X11ScreenTest, AWatchWhoseServerWentAwayReportsOnceAndStopsWatching) {
  using namespace std::chrono_literals;
  ChangeReports reports;
  std::unique_ptr<ScreenChanges> changes;
  {
    XvfbDisplay display(200, 100);
    changes = ScreenChanges::create(reports.reporter());
    ASSERT_TRUE(changes);
  }
  ASSERT_TRUE(reports.reach(1, 5s));
  for (int i = 0; i < 500 && changes->watching(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(changes->watching());
  changes.reset();  // ends without touching the dead connection
}

}  // namespace
}  // namespace tqr::platform
