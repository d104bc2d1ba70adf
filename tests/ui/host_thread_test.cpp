// The host runner with a real RemoteHost on free ports.
#include "ui/host_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <thread>

#include "app/config.h"
#include "app/log.h"
#include "host/remote_host.h"
#include "support/temp_dir.h"
#include "support/user_key.h"

namespace tqr::ui {
namespace {

using namespace std::chrono_literals;

struct RunnerFixture {
  test::IsolatedUserKey user_key;
  test::TempDir dir{"tqr-host-thread"};
  app::HostConfig config{dir.path()};
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::unique_ptr<HostThread> runner;

  explicit RunnerFixture(int port = 0) {
    config.port = port;
    auto status = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      statuses.push_back(text);
    };
    auto remote = std::make_shared<host::RemoteHost>(config, status);
    remote->allow_free_ports_for_tests();
    runner = std::make_unique<HostThread>(std::move(remote), status);
  }
  bool saw_status(const std::string& prefix) {
    std::lock_guard lock(mutex);
    for (const auto& s : statuses)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool wait_for_status(const std::string& prefix) {
    for (int i = 0; i < 1000 && !saw_status(prefix); ++i) std::this_thread::sleep_for(10ms);
    return saw_status(prefix);
  }
};

TEST(HostThread, StartsOnceStopsWithinItsWaitsAndStartsAgain) {
  RunnerFixture f;
  EXPECT_TRUE(f.runner->start());
  EXPECT_TRUE(f.runner->is_running());
  EXPECT_FALSE(f.runner->start());  // a running host thread is not started twice
  ASSERT_TRUE(f.wait_for_status("Listening"));

  // No client connected: the file reaches nobody, and the future says so.
  test::write_file(f.dir.path() / "note.txt", "hello");
  auto sent = f.runner->send_file_to_clients(f.dir.path() / "note.txt");
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.get(), 0u);
  // A failure of the transfer as a whole reaches the future.
  auto refused = f.runner->send_file_to_clients(f.dir.path());
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(refused.get(), std::exception);

  const auto before = std::chrono::steady_clock::now();
  f.runner->stop(true);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
  EXPECT_FALSE(f.runner->is_running());
  EXPECT_FALSE(f.runner->error().has_value());
  try {
    (void)f.runner->send_file_to_clients(f.dir.path() / "note.txt");
    ADD_FAILURE() << "sent with the host stopped";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "host is not running");
  }

  EXPECT_TRUE(f.runner->start());
  EXPECT_TRUE(f.runner->is_running());
  f.runner->stop(true);
  EXPECT_FALSE(f.runner->is_running());
}

// A send asked for while the host stops is either refused or belongs to the
// run that is ending: its answer comes before that run's thread has ended, and
// nothing is left in the loop to go out on the next "Start host". Each round
// asks a little later after the stop.
TEST(HostThread, ASendAskedForAsTheHostStopsNeverWaitsForTheNextRun) {
  RunnerFixture f;
  test::write_file(f.dir.path() / "note.txt", "hello");
  auto answered = std::make_shared<std::atomic<int>>(0);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    {
      std::lock_guard lock(f.mutex);
      f.statuses.clear();
    }
    ASSERT_TRUE(f.runner->start());
    ASSERT_TRUE(f.wait_for_status("Listening"));
    std::thread stopper([&] { f.runner->stop(true); });
    std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
    try {
      f.runner->send_file_to_clients(f.dir.path() / "note.txt",
                                     [answered](std::size_t, std::exception_ptr) { ++*answered; });
      ++accepted;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "host is not running");
      ++refused;
    }
    stopper.join();
    ASSERT_FALSE(f.runner->is_running()) << "round " << round;
    EXPECT_EQ(answered->load(), accepted) << "round " << round;
  }
  // Sends that the ending run took were seen (refusals depend on how fast the
  // stop is on this machine; the refusal itself is tested above).
  EXPECT_GT(accepted, 0) << refused << " refused";
}

TEST(HostThread, AFailingServeEndsTheThreadAndKeepsTheError) {
  // The port is taken by another listener, so the host cannot open it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
  RunnerFixture f(taken.local_endpoint().port());
  ASSERT_TRUE(f.runner->start());
  ASSERT_TRUE(f.wait_for_status("Error — "));
  for (int i = 0; i < 500 && f.runner->is_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.runner->is_running());
  ASSERT_TRUE(f.runner->error().has_value());
  EXPECT_FALSE(f.runner->error()->empty());
  // A dead thread does not block a new start, which clears the error.
  taken.close();
  EXPECT_TRUE(f.runner->start());
  EXPECT_FALSE(f.runner->error().has_value());
  f.runner->stop(true);
}

}  // namespace
}  // namespace tqr::ui
