#include "protocol/text.h"

#include <gtest/gtest.h>

namespace tqr::protocol {
namespace {

TEST(Utf8Validity, WellFormedOnly) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("aé€😀"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
}

TEST(Utf8Lower, FullMappingIndependentOfLocale) {
  EXPECT_EQ(utf8_lower("PAIRING"), "pairing");
  EXPECT_EQ(utf8_lower("TailScale"), "tailscale");
  EXPECT_EQ(utf8_lower("ÄÖÜ"), "äöü");
  EXPECT_EQ(utf8_lower("İ"), "i\xcc\x87");  // full mapping: i + combining dot above
  EXPECT_EQ(utf8_lower("I"), "i");          // not the Turkish dotless i
  EXPECT_EQ(utf8_lower("ABCDEF0123"), "abcdef0123");
}

TEST(TextCleaning, ControlCharactersBecomeBlanks) {
  EXPECT_EQ(blank_control_characters("a\tb\nc\rd\x1b"
                                     "e\x7f"
                                     "f\xc2\x85g"),
            "a b c d e f g");
  EXPECT_EQ(blank_control_characters("Quest 3S é"), "Quest 3S é");
}

}  // namespace
}  // namespace tqr::protocol
