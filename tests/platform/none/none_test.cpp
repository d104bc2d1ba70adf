#include <gtest/gtest.h>

#include <system_error>

#include "platform/env_folder_cases.h"
#include "platform/folders.h"
#include "platform/protection.h"
#include "platform/shared_library.h"

namespace tqr::platform {
namespace {

TEST(NonePlatformTest, ProtectionIsRefusedWithASystemError) {
  const std::vector<unsigned char> data = {1, 2, 3};
  for (bool protect : {true, false}) {
    SCOPED_TRACE(protect);
    try {
      protect ? protect_bytes(data) : unprotect_bytes(data);
      FAIL() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::function_not_supported);
    }
  }
}

TEST(NonePlatformTest, NoLibraryIsLoaded) {
  EXPECT_EQ(SharedLibrary::load("libm.so.6"), nullptr);
}

TEST(NonePlatformTest, FoldersFollowTheLinuxRules) {
  test::check_env_folder_rules();
}

}  // namespace
}  // namespace tqr::platform
