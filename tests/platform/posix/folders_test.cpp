#include "platform/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/env_folder_cases.h"

namespace tqr::platform {
namespace {

TEST(PosixFoldersTest, FollowTheEnvironmentRules) {
  test::check_env_folder_rules();
}

TEST(PosixFoldersTest, HomeFallsBackToTheUserDatabaseWithoutHOME) {
  test::EnvOverride home("HOME", std::nullopt);
  const auto dir = home_dir();
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
}

TEST(PosixFoldersTest, StandardErrorIsSeenOnlyWhileDescriptorTwoIsOpen) {
  EXPECT_TRUE(has_console_stderr());
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDERR_FILENO);
  const bool without = has_console_stderr();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_FALSE(without);
  EXPECT_TRUE(has_console_stderr());
}

}  // namespace
}  // namespace tqr::platform
