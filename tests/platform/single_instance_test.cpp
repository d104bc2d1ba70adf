#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "platform/helper/child_lines.h"
#include "platform/single_instance.h"
#include "platform/test_env.h"

namespace tqr::app {
namespace {

using namespace std::chrono_literals;
using test::ChildLines;

// Longer than two wait periods of the watcher: a callback that was going to run
// has run by then.
constexpr auto SETTLE = 1500ms;

// Fresh object names per test, so runs never meet each other or a real copy.
// On Linux the objects are files: they go into a runtime folder of the test's own.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() : runtime_folder_("XDG_RUNTIME_DIR", runtime_.path().string()) {
    std::random_device random;
    const std::string tag = "TqrTest" + std::to_string(random()) + std::to_string(random());
    mutex_name = "Local\\" + tag + ".SingleInstance";
    event_name = "Local\\" + tag + ".ShowWindow";
  }

  std::unique_ptr<ChildLines> start_copy(const std::string& mode, bool show = false) {
    std::vector<std::string> args = {mode, mutex_name, event_name};
    if (show) args.push_back("show");
    return std::make_unique<ChildLines>(args);
  }

  test::PlatformTempDir runtime_;
  test::EnvOverride runtime_folder_;
  std::string mutex_name;
  std::string event_name;
};

TEST_F(SingleInstanceTest, ASecondCopyIsRefusedAndTheFirstKeepsRunning) {
  auto first = start_copy("guard");
  ASSERT_EQ(first->next_line(), "acquired");

  auto second = start_copy("start");
  EXPECT_EQ(second->next_line(), "refused");
  EXPECT_EQ(second->process().wait_for(20s), 0);

  // Without "--show" the refused copy's close must not reach the first copy.
  std::this_thread::sleep_for(SETTLE);
  first->send("ping");
  EXPECT_EQ(first->next_line(), "pong");
}

TEST_F(SingleInstanceTest, AShowRequestFromASecondCopyRunsTheCallbackOnce) {
  auto first = start_copy("guard");
  ASSERT_EQ(first->next_line(), "acquired");

  auto second = start_copy("start", true);
  EXPECT_EQ(second->next_line(), "refused");
  EXPECT_EQ(second->process().wait_for(20s), 0);
  EXPECT_EQ(first->next_line(), "show");

  std::this_thread::sleep_for(SETTLE);
  first->send("ping");
  EXPECT_EQ(first->next_line(), "pong");  // not a second "show"

  first->send("close");
  EXPECT_EQ(first->next_line(), "closed");
}

TEST_F(SingleInstanceTest, ANewCopyAcquiresOnceTheRunningOneHasExited) {
  auto first = start_copy("guard");
  ASSERT_EQ(first->next_line(), "acquired");
  first->send("abandon");  // ends without closing anything
  ASSERT_TRUE(first->process().wait_for(20s).has_value());

  auto next = start_copy("start");
  EXPECT_EQ(next->next_line(), "acquired");
}

TEST_F(SingleInstanceTest, CloseIsHarmlessTwiceAndNeverRunsTheCallback) {
  std::atomic<int> shown{0};
  SingleInstance running(mutex_name, event_name);
  ASSERT_TRUE(running.acquire());
  running.watch_show_requests([&] { ++shown; });

  SingleInstance refused(mutex_name, event_name);
  EXPECT_FALSE(refused.acquire());
  refused.close();
  refused.close();

  running.close();
  running.close();
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(shown, 0);

  SingleInstance after(mutex_name, event_name);
  EXPECT_TRUE(after.acquire());
}

TEST_F(SingleInstanceTest, RequestsMadeBeforeTheWatcherTakesOneMergeIntoIt) {
  std::atomic<int> shown{0};
  SingleInstance running(mutex_name, event_name);
  ASSERT_TRUE(running.acquire());
  for (int i = 0; i < 3; ++i) {
    SingleInstance later(mutex_name, event_name);
    EXPECT_FALSE(later.acquire(true));
  }
  running.watch_show_requests([&] { ++shown; });
  for (int i = 0; i < 200 && shown == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(shown, 1);
}

TEST_F(SingleInstanceTest, CloseDoesNotWaitForAHangingCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  SingleInstance running(mutex_name, event_name);
  ASSERT_TRUE(running.acquire());
  running.watch_show_requests([&, released] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  SingleInstance later(mutex_name, event_name);
  EXPECT_FALSE(later.acquire(true));
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

  running.close();  // gives up on the watcher after its join limit
  EXPECT_FALSE(finished);
  release.set_value();
  for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tqr::app
