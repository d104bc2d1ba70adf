#include "platform/protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/test_env.h"

namespace tqr::platform {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// On Linux the per-user key lives under XDG_DATA_HOME; keep it in a fresh
// folder so tests never touch the real user's key. Windows ignores the variable.
class ProtectionTest : public ::testing::Test {
 protected:
  test::PlatformTempDir data_home_;
  test::EnvOverride xdg_{"XDG_DATA_HOME", data_home_.path().string()};
};

TEST_F(ProtectionTest, RoundTripsAnyBytes) {
  Bytes every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<unsigned char>(i));
  Bytes large(5000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7);
  const std::vector<Bytes> cases = {
      {}, bytes_of("A"), bytes_of("ABCDE-FGHIJ-KLMNO-PQRST-UVWXY"), every_byte, large};
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    const Bytes blob = protect_bytes(plain);
    EXPECT_GT(blob.size(), plain.size());
    if (plain.size() > 4) {
      EXPECT_EQ(std::search(blob.begin(), blob.end(), plain.begin(), plain.end()), blob.end())
          << "the plain bytes show in the protected blob";
    }
    EXPECT_EQ(unprotect_bytes(blob), plain);
  }
}

TEST_F(ProtectionTest, EachProtectionOfTheSameValueDiffers) {
  const Bytes plain = bytes_of("same secret");
  const Bytes first = protect_bytes(plain);
  const Bytes second = protect_bytes(plain);
  EXPECT_NE(first, second);
  EXPECT_EQ(unprotect_bytes(first), plain);
  EXPECT_EQ(unprotect_bytes(second), plain);
}

// Only damage that every implementation must catch: the end of every blob is
// its authentication tag (GCM) or signature (DPAPI). Wine's DPAPI, unlike
// Windows', does not authenticate its header, so a flip there is not tested here.
TEST_F(ProtectionTest, DamagedBlobsAreRefusedWithASystemError) {
  const Bytes blob = protect_bytes(bytes_of("a secret worth keeping"));
  struct Case {
    std::string name;
    Bytes blob;
  };
  std::vector<Case> cases = {
      {"truncated", Bytes(blob.begin(), blob.end() - 1)},
      {"empty", {}},
      {"garbage", bytes_of("definitely not a protected blob")},
  };
  for (std::size_t back = 1; back <= 16; ++back) {
    Bytes flipped = blob;
    flipped[flipped.size() - back] ^= 0x01;
    cases.push_back({"flipped byte " + std::to_string(back) + " from the end", flipped});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(unprotect_bytes(c.blob), std::system_error);
  }
}

}  // namespace
}  // namespace tqr::platform
