#include "platform/shared_library.h"

#include <gtest/gtest.h>

namespace tqr::platform {
namespace {

#ifdef _WIN32
constexpr const char* SYSTEM_LIBRARY = "kernel32.dll";
constexpr const char* SYSTEM_FUNCTION = "GetTickCount";
using SystemFunction = unsigned long(__stdcall*)();
#else
constexpr const char* SYSTEM_LIBRARY = "libm.so.6";
constexpr const char* SYSTEM_FUNCTION = "cos";
using SystemFunction = double (*)(double);
#endif

TEST(SharedLibraryTest, AFunctionOfALoadedLibraryIsCalledAndWhatIsMissingIsNull) {
  const auto library = SharedLibrary::load(SYSTEM_LIBRARY);
  ASSERT_NE(library, nullptr);
  void* found = library->find(SYSTEM_FUNCTION);
  ASSERT_NE(found, nullptr);
  const auto function = reinterpret_cast<SystemFunction>(found);
#ifdef _WIN32
  EXPECT_GT(function(), 0u);
#else
  EXPECT_DOUBLE_EQ(function(0.0), 1.0);
#endif
  EXPECT_EQ(library->find("tqr_no_such_function"), nullptr);
  EXPECT_EQ(SharedLibrary::load("tqr-no-such-library.so.1"), nullptr);
}

}  // namespace
}  // namespace tqr::platform
