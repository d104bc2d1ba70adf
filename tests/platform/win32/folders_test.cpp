// Windows-only: checks the handle through the system's own calls.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/test_env.h"

namespace tqr::platform {
namespace {

namespace fs = std::filesystem;

TEST(Win32FoldersTest, FollowTheWindowsEnvironment) {
  test::PlatformTempDir temp;
  const fs::path profile = temp.path() / "profile";
  test::EnvOverride user_profile("USERPROFILE", profile.string());
  EXPECT_EQ(home_dir(), profile);
  EXPECT_EQ(downloads_dir(), profile / "Downloads");
  {
    test::EnvOverride local("LOCALAPPDATA", (temp.path() / "local").string());
    EXPECT_EQ(local_app_data_dir(), temp.path() / "local");
  }
  {
    test::EnvOverride local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(local_app_data_dir(), profile / "AppData" / "Local");
  }
  {
    test::EnvOverride data("ProgramData", (temp.path() / "pd").string());
    EXPECT_EQ(program_data_dir(), temp.path() / "pd");
  }
  {
    test::EnvOverride data("ProgramData", std::nullopt);
    EXPECT_EQ(program_data_dir(), fs::path("C:\\ProgramData"));
  }
}

TEST(Win32FoldersTest, WithoutUSERPROFILETheShellNamesTheProfile) {
  test::EnvOverride user_profile("USERPROFILE", std::nullopt);
  const fs::path home = home_dir();
  EXPECT_TRUE(home.is_absolute()) << home;
}

TEST(Win32FoldersTest, StandardErrorIsSeenOnlyWithAHandle) {
  // CTest runs the tests with their output captured, so the handle exists.
  EXPECT_TRUE(has_console_stderr());
  // A windowed start has none.
  const HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
  const bool without = has_console_stderr();
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  EXPECT_FALSE(without);
  EXPECT_TRUE(has_console_stderr());
}

}  // namespace
}  // namespace tqr::platform
