#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platform/single_instance.h"
#include "platform/test_env.h"

namespace tqr::platform {
namespace {

TEST(RuntimeFolder, WithoutXdgRuntimeDirAPrivateFolderUnderTmpHoldsTheGuard) {
  test::EnvOverride no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  std::random_device random;
  const std::string name = "TqrTest" + std::to_string(random()) + ".SingleInstance";
  const std::filesystem::path folder = "/tmp/tarvok-quest-remote-" + std::to_string(::getuid());
  {
    InstanceLock first("Local\\" + name);
    InstanceLock second("Local\\" + name);
    EXPECT_FALSE(first.already_exists());
    EXPECT_TRUE(second.already_exists());
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / (name + ".lock")));
    const auto perms = std::filesystem::status(folder).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }
  std::filesystem::remove(folder / (name + ".lock"));
}

}  // namespace
}  // namespace tqr::platform
