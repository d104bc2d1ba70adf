// The program's console output, through a helper that does what main does
// first (platform::attach_parent_console) and then writes to both streams. On
// Windows the helper is built for the GUI subsystem, as the program is.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/helper/child_lines.h"
#include "platform/process.h"

namespace tqr::platform {
namespace {

using namespace std::chrono_literals;

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(ConsoleOutput, RedirectedStreamsAreKept) {
  // A parent that reads the output (a script, the self-test's caller) gets it
  // in its pipes, not on some console.
  const ProcessOutput result =
      run_captured(TQR_PLATFORM_GUI_HELPER, {"console"}, std::chrono::milliseconds(30s));
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(without_carriage_returns(result.output),
            "printf reached standard output\n"
            "std::cout reached standard output\n"
            "standard error seen: yes\n");
  EXPECT_EQ(without_carriage_returns(result.error), "std::cerr reached standard error\n");
}

#ifdef _WIN32
TEST(ConsoleOutput, AGuiProgramStartedFromAConsoleWritesToThatConsole) {
  // The console helper owns a console and starts the GUI helper as Windows
  // starts a GUI program typed in a console window: without a console and
  // without streams. It then reports what its console shows.
  const ProcessOutput result =
      run_captured(test::platform_helper(), {"console-parent", TQR_PLATFORM_GUI_HELPER, "console"},
                   std::chrono::milliseconds(60s));
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(without_carriage_returns(result.output),
            "printf reached standard output\n"
            "std::cout reached standard output\n"
            "std::cerr reached standard error\n"
            "standard error seen: yes\n");
}
#endif

}  // namespace
}  // namespace tqr::platform
