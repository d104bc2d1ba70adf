#include "platform/environment.h"

#include <gtest/gtest.h>

namespace tqr::platform {
namespace {

// The description names the system and carries a version with digits, both on
// Linux and on Windows (where GetVersionEx would report a manifest's wish).
TEST(Environment, OsDescriptionNamesTheSystemAndItsVersion) {
  const std::string text = os_description();
#ifdef _WIN32
  const std::string system = "Windows ";
#else
  const std::string system = "Linux ";
#endif
  ASSERT_EQ(text.rfind(system, 0), 0u) << text;
  EXPECT_NE(text.find_first_of("0123456789", system.size()), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace
}  // namespace tqr::platform
