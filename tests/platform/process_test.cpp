#include "platform/process.h"

#include <gtest/gtest.h>

#include <future>
#include <system_error>

#include "platform/helper/child_lines.h"

namespace tqr::platform {
namespace {

using namespace std::chrono_literals;
using test::platform_helper;

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(ChildProcess, PassesEveryArgumentUnchangedWithoutAShell) {
  // The Windows command line needs quoting; a shell would expand "$HOME", "*" and ";".
  const std::vector<std::string> args = {
      "plain", "with blank",    "quote\"inside", "trailing\\", "back\\\\slash\\\" quote",
      "",      "$HOME * ; | &", "tab\there",     "Gerät Ω 😀",
  };
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  const ProcessOutput result = run_captured(platform_helper(), command, 20s);
  ASSERT_EQ(result.exit_code, 0) << result.error;
  std::string expected;
  for (const auto& arg : args) expected += hex(arg) + "\n";
  std::string output = result.output;
  std::erase(output, '\r');
  EXPECT_EQ(output, expected);
}

TEST(ChildProcess, CapturesExitStatusAndBothStreams) {
  const ProcessOutput failed = run_captured(platform_helper(), {"exit", "3"}, 20s);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.error, "bye");
  EXPECT_EQ(failed.output, "");

  // Far more than a pipe holds on either stream: reading one while the child
  // blocks on the other would hang.
  const ProcessOutput big = run_captured(platform_helper(), {"streams", "1000000"}, 60s);
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.output, std::string(1000000, 'o'));
  EXPECT_EQ(big.error, std::string(1000000, 'e'));
}

TEST(ChildProcess, AMissingProgramCannotStart) {
  EXPECT_THROW(run_captured("tqr-no-such-program-here", {}, 5s), std::system_error);
  auto missing = platform_helper().parent_path() / "no-such-helper.exe";
  EXPECT_THROW(ChildProcess(missing, {}), std::system_error);
}

TEST(ChildProcess, ASlowChildIsKilledAtTheTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [] {
    return run_captured(platform_helper(), {"sleep", "120000"}, 1s);
  });
  // Bounded: a child that was not killed would keep the call for two minutes.
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(call.get(), ProcessTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);  // it did wait for the limit
}

TEST(ChildProcess, StreamsInputToOutput) {
  ChildProcess child(platform_helper(), {"echo"},
                     ChildStreams{.input = true, .output = true, .error = false});
  const std::string text = "first line\nsecond line\n";
  child.write_input(text.data(), text.size());
  child.close_input();
  std::string echoed;
  char buffer[64];
  while (const std::size_t n = child.read_output(buffer, sizeof buffer)) echoed.append(buffer, n);
  std::erase(echoed, '\r');
  EXPECT_EQ(echoed, text);
  EXPECT_EQ(child.wait_for(20s), 0);
  EXPECT_EQ(child.read_error(buffer, sizeof buffer), 0u);  // not a pipe: nothing to read
}

TEST(ChildProcess, WritingToAChildThatEndedFailsWithoutEndingUs) {
  ChildProcess child(platform_helper(), {"exit", "0"},
                     ChildStreams{.input = true, .output = false, .error = false});
  ASSERT_TRUE(child.wait_for(20s).has_value());
  // A broken pipe must arrive as an error, not as a signal that ends the test program.
  const std::string block(1 << 16, 'x');
  EXPECT_THROW(
      {
        for (int i = 0; i < 64; ++i) child.write_input(block.data(), block.size());
      },
      std::system_error);
}

// A grown input pipe takes a whole large write while the child reads nothing
// (the H.264 encoder's pictures land in one go instead of in turns).
TEST(ChildProcess, AGrownInputPipeTakesALargeWriteAtOnce) {
  ChildProcess child(platform_helper(), {"sleep", "120000"},
                     ChildStreams{.input = true, .output = false, .error = false});
  const std::size_t size = child.grow_input_pipe(512 * 1024);
#ifdef _WIN32
  (void)size;  // Windows pipes keep the size they were made with
#else
  ASSERT_GE(size, 512u * 1024);
  const std::string picture(size, 'x');
  auto written =
      std::async(std::launch::async, [&] { child.write_input(picture.data(), picture.size()); });
  EXPECT_EQ(written.wait_for(10s), std::future_status::ready) << "the write waited for the child";
#endif
  child.kill();
  child.wait_for(20s);
}

TEST(ChildProcess, KillEndsARunningChild) {
  ChildProcess child(platform_helper(), {"sleep", "120000"});
  char buffer[64];
  ASSERT_GT(child.read_output(buffer, sizeof buffer), 0u);  // "sleeping": it is up
  EXPECT_FALSE(child.wait_for(0ms).has_value());
  child.kill();
  const auto status = child.wait_for(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  child.kill();  // after it was waited for: nothing to do
}

}  // namespace
}  // namespace tqr::platform
