#include "protocol/text.h"

#include <gtest/gtest.h>

namespace tqr::protocol {
namespace {

TEST(Utf8Prefix, CutsOnCodePointBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"", 5, ""},
      {"aé€😀b", 1, "a"},
      {"aé€😀b", 2, "aé"},
      {"aé€😀b", 3, "aé€"},
      {"aé€😀b", 4, "aé€😀"},
      // Ill-formed bytes count one each and are never split from their neighbours.
      {"a\xff\xfe"
       "b",
       2, "a\xff"},
      {"\xe2\x82"
       "b",
       1, "\xe2\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " / " << c.max;
  }
  EXPECT_EQ(utf8_length("aé€😀b"), 5u);
}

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

TEST(TextCleaning, ControlCharactersAndWhiteSpace) {
  EXPECT_EQ(blank_control_characters("a\tb\nc\rd\x1b"
                                     "e\x7f"
                                     "f\xc2\x85g"),
            "a b c d e f g");
  EXPECT_EQ(blank_control_characters("Quest 3S é"), "Quest 3S é");
  EXPECT_EQ(collapse_white_space("  a \t\n b\xc2\xa0\xe2\x80\x83"
                                 "c  "),
            "a b c");
  EXPECT_EQ(collapse_white_space(" \n "), "");
  EXPECT_EQ(collapse_white_space("abc"), "abc");
}

}  // namespace
}  // namespace tqr::protocol
