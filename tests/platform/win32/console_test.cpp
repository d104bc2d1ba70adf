// Windows-only. Wine cannot give a test a console window of its own, so the
// case of a start from cmd.exe is stood for by the NUL device, which Windows
// reports as a character device just as it reports a console; a file and a
// pipe (output redirected by a script) are no console.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <filesystem>

namespace tqr::platform {
namespace {

TEST(Win32StdoutIsConsole, OnlyACharacterDeviceCounts) {
  const auto file_path = std::filesystem::temp_directory_path() / "tqr-console-test.txt";
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::_pipe(pipe_ends, 4096, _O_BINARY), 0);
  const int file = ::_wopen(file_path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  const int device = ::_wopen(L"NUL", _O_WRONLY | _O_BINARY);
  ASSERT_GE(file, 0);
  ASSERT_GE(device, 0);
  struct Case {
    const char* name;
    int fd;
    bool console;
  };
  const Case cases[] = {{"a file", file, false},
                        {"a pipe", pipe_ends[1], false},
                        {"a character device", device, true}};
  for (const auto& c : cases) {
    std::fflush(stdout);
    const int saved = ::_dup(::_fileno(stdout));
    ASSERT_EQ(::_dup2(c.fd, ::_fileno(stdout)), 0);
    const bool console = stdout_is_console();
    std::fflush(stdout);
    ::_dup2(saved, ::_fileno(stdout));
    ::_close(saved);
    EXPECT_EQ(console, c.console) << c.name;
  }
  ::_close(device);
  ::_close(file);
  ::_close(pipe_ends[0]);
  ::_close(pipe_ends[1]);
  std::filesystem::remove(file_path);
}

}  // namespace
}  // namespace tqr::platform
