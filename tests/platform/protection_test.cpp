#include "platform/protection.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/test_env.h"

namespace tqr::platform {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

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
  const std::vector<Bytes> cases = {{}, bytes_of("A"), bytes_of("ABCDE-FGHIJ-KLMNO-PQRST-UVWXY"),
                                    every_byte, large};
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

TEST_F(ProtectionTest, DamagedBlobsAreRefusedWithASystemError) {
  const Bytes blob = protect_bytes(bytes_of("a secret worth keeping"));
  struct Case {
    const char* name;
    Bytes blob;
  };
  Bytes last_flipped = blob;
  last_flipped.back() ^= 0x01;
  Bytes middle_flipped = blob;
  middle_flipped[middle_flipped.size() / 2] ^= 0x80;
  Bytes truncated(blob.begin(), blob.end() - 1);
  const std::vector<Case> cases = {
      {"last byte flipped", last_flipped},
      {"middle byte flipped", middle_flipped},
      {"truncated", truncated},
      {"empty", {}},
      {"garbage", bytes_of("definitely not a protected blob")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(unprotect_bytes(c.blob), std::system_error);
  }
}

}  // namespace
}  // namespace tqr::platform
