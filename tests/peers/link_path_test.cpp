/*
 * Checks that asking for a log line about the path to a peer does not hold up the caller: the
 * look-up goes to a fake Tailscale, and the line comes out once the event loop runs. Each test
 * makes its requests, runs the loop until no work is left, then reads the captured log.
 */
#include "peers/link_path.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/fake_tailscale.h"
#include "support/log_capture.h"

namespace tqr::peers {
namespace {

using test::FakeTailscale;
using test::status_answer;

class LinkPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::ordered_json quest = {{"HostName", "quest"},
                                    {"OS", "android"},
                                    {"TailscaleIPs", {"100.64.0.7"}},
                                    {"CurAddr", "203.0.113.5:41641"}};
    fake.set_status(status_answer({{"q", quest}}));
  }

  std::vector<std::string> link_lines() const {
    return log.find(spdlog::level::info, "Link path for ");
  }

  // Members are destroyed in reverse order, so the pool's threads end while the loop, the log and
  // the fake still exist.
  FakeTailscale fake;
  test::LogCapture log;
  boost::asio::io_context loop;
  boost::asio::thread_pool workers{1};
};

TEST_F(LinkPathTest, ReturnsAtOnceAndLogsThePathFromTheLoop) {
  // The loop is not running yet, so the call cannot have waited for the look-up.
  log_link_path_later(loop.get_executor(), workers.get_executor(), "Quest 3S",
                      {"100.64.0.7", 50123}, "connected");
  EXPECT_TRUE(link_lines().empty());
  loop.run();  // returns once the job has logged
  EXPECT_EQ(link_lines(), std::vector<std::string>{
                              "Link path for Quest 3S when connected: direct 203.0.113.5:41641"});
}

TEST_F(LinkPathTest, OtherAddressesAndAMissingLoopDoNothing) {
  log_link_path_later(loop.get_executor(), workers.get_executor(), "LAN PC",
                      {"192.168.1.20", 50000}, "connected");
  log_link_path_later({}, workers.get_executor(), "Quest", {"100.64.0.7", 50000}, "connected");
  loop.run();
  EXPECT_TRUE(link_lines().empty());
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(LinkPathTest, ASlowOrFailingCliGivesUnknown) {
  // A look-up that gets no answer in time still logs its line, with "unknown" as the path.
  fake.set_delay("status", 60);
  log_link_path_later(loop.get_executor(), workers.get_executor(), "Quest", {"100.64.0.7", 50000},
                      "disconnected");
  loop.run();
  EXPECT_EQ(link_lines(),
            std::vector<std::string>{"Link path for Quest when disconnected: unknown"});
}

}  // namespace
}  // namespace tqr::peers
