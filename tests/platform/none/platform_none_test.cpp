#include <gtest/gtest.h>

#include <system_error>

#include "platform/process.h"
#include "platform/single_instance.h"

namespace tqr::platform {
namespace {

TEST(NonePlatform, StartsNoProcessAndHasNoInstanceGuard) {
  EXPECT_THROW(ChildProcess("anything", {}), std::system_error);
  EXPECT_THROW(run_captured("anything", {}, std::chrono::seconds(1)), std::system_error);
  EXPECT_FALSE(instance_guard_supported());
  EXPECT_FALSE(show_window_titled("Tarvok Quest Remote"));
}

}  // namespace
}  // namespace tqr::platform
