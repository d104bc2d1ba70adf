#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace tqr::platform {
namespace {

// Puts `fd` in the place of standard output for the life of the object.
class StdoutReplaced {
 public:
  explicit StdoutReplaced(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutReplaced() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutReplaced(const StdoutReplaced&) = delete;
  StdoutReplaced& operator=(const StdoutReplaced&) = delete;

 private:
  int saved_;
};

TEST(StdoutIsConsole, OnlyATerminalCounts) {
  struct Case {
    const char* name;
    std::function<int()> open_stream;  // a descriptor to stand for standard output
    bool console;
  };
  int pty_master = -1;
  int pipe_ends[2] = {-1, -1};
  const Case cases[] = {
      {"a pseudo-terminal",
       [&] {
         int replica = -1;
         EXPECT_EQ(::openpty(&pty_master, &replica, nullptr, nullptr, nullptr), 0);
         return replica;
       },
       true},
      {"a pipe",
       [&] {
         EXPECT_EQ(::pipe(pipe_ends), 0);
         return pipe_ends[1];
       },
       false},
      {"the null device", [] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open_stream();
    ASSERT_GE(fd, 0);
    bool console = false;
    {
      StdoutReplaced replaced(fd);
      console = stdout_is_console();
    }
    ::close(fd);
    EXPECT_EQ(console, c.console);
  }
  ::close(pty_master);
  ::close(pipe_ends[0]);
}

}  // namespace
}  // namespace tqr::platform
