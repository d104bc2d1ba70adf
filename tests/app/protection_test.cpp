#include "app/protection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "app/secure_random.h"
#include "support/user_key.h"

namespace tqr::app {
namespace {

class ProtectedTextTest : public ::testing::Test {
 protected:
  test::IsolatedUserKey user_;
};

TEST_F(ProtectedTextTest, TextFormIsStrictBase64AndRoundTrips) {
  for (const std::string& plain :
       {std::string(), std::string("token"), std::string("caf\xc3\xa9 \xf0\x9f\x98\x80")}) {
    SCOPED_TRACE(plain);
    const std::string text = protect_text(plain);
    std::vector<unsigned char> blob;
    ASSERT_TRUE(base64_decode_strict(text, blob)) << text;
    EXPECT_EQ(base64_encode(blob), text);
    EXPECT_EQ(dpapi_transform(blob, false), std::vector<unsigned char>(plain.begin(), plain.end()));
    EXPECT_EQ(unprotect_text(text), plain);
  }
}

TEST_F(ProtectedTextTest, ReadingBackRefusesWhatIsNotAProtectedUtf8Text) {
  // Not Base64 at all.
  EXPECT_THROW(unprotect_text("ABCDE-FGHIJ-KLMNO-PQRST-UVWXY"), std::invalid_argument);
  // Base64, but with a line break in it.
  std::string wrapped = protect_text("x");
  wrapped.insert(4, "\n");
  EXPECT_THROW(unprotect_text(wrapped), std::invalid_argument);
  // Base64 of something that was never protected.
  EXPECT_THROW(unprotect_text("Zm9vYmFy"), std::system_error);
  // Protected, but the bytes are not UTF-8.
  const auto blob = dpapi_transform({'a', 0xff, 'b'}, true);
  EXPECT_THROW(unprotect_text(base64_encode(blob)), std::invalid_argument);
}

TEST_F(ProtectedTextTest, AnotherUserCannotReadIt) {
  const std::string text = protect_text("secret");
  {
    test::IsolatedUserKey other_user;
    EXPECT_THROW(unprotect_text(text), std::system_error);
  }
  EXPECT_EQ(unprotect_text(text), "secret");
}

TEST_F(ProtectedTextTest, PairingKeysAreStoredNormalised) {
  const std::string text = protect_pairing_key("abcde-fghij-klmno-pqrst-uvwx2");
  EXPECT_EQ(unprotect_text(text), "ABCDEFGHIJKLMNOPQRSTUVWX2");
  EXPECT_EQ(unprotect_pairing_key(text), "ABCDEFGHIJKLMNOPQRSTUVWX2");
}

}  // namespace
}  // namespace tqr::app
