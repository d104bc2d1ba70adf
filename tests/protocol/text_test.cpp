#include "protocol/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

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

TEST(WholeNumber, DigitsWithASignAndNothingElse) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* text;
    std::optional<std::int64_t> value;  // nullopt: not a whole number
    bool out_of_range;
  } cases[] = {
      {"0", 0, false},
      {"+42", 42, false},
      {"-42", -42, false},
      {"9223372036854775807", MAX, false},
      {"-9223372036854775808", MIN, false},
      {"9223372036854775808", MAX, true},
      {"-9223372036854775809", MIN, true},
      {"123456789012345678901234567890", MAX, true},
      {"", std::nullopt, false},
      {"-", std::nullopt, false},
      {"1.5", std::nullopt, false},
      {" 1", std::nullopt, false},
      {"0x41", std::nullopt, false},
      {"++1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto number = read_whole_number(c.text);
    ASSERT_EQ(number.has_value(), c.value.has_value()) << c.text;
    if (!number) continue;
    EXPECT_EQ(number->value, *c.value) << c.text;
    EXPECT_EQ(number->out_of_range, c.out_of_range) << c.text;
  }
}

}  // namespace
}  // namespace tqr::protocol
