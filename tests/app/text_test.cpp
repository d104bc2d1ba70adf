#include "app/text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tqr::app {
namespace {

TEST(Text, CutsAndCountsCodePoints) {
  struct Case {
    std::string text;
    std::size_t cut;
    std::string expected;
  };
  const Case cases[] = {
      {"Quest", 3, "Que"},
      {"Zoë's", 3, "Zoë"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},  // a character beyond the BMP is one
      {"ab", 5, "ab"},
      {"a\xffz", 2, "a\xff"},  // an invalid byte counts as one and is kept
  };
  for (const auto& c : cases) EXPECT_EQ(cut_code_points(c.text, c.cut), c.expected) << c.text;
  EXPECT_EQ(code_point_count("Zoë\xf0\x9f\x98\x80"), 4u);
}

TEST(Text, CasefoldIsFull) {
  EXPECT_EQ(casefold("Straße"), casefold("STRASSE"));
  EXPECT_EQ(casefold("ΣΊΣΥΦΟΣ"), casefold("σίσυφος"));
}

TEST(Text, CollapsesUnicodeWhiteSpace) {
  EXPECT_EQ(collapse_whitespace("  a \t\n b\xc2\xa0\xe2\x80\x83 c  "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
}

}  // namespace
}  // namespace tqr::app

namespace tqr::app {
namespace {

TEST(Text, CaseMappingsAreFull) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"Desk-PC", "desk-pc", "DESK-PC"},
      {"ÄRGER", "ärger", "ÄRGER"},
      {"straße", "straße", "STRASSE"},  // one code point may become two
      {"ab:cd:ef", "ab:cd:ef", "AB:CD:EF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_case(c.text), c.lower) << c.text;
    EXPECT_EQ(upper_case(c.text), c.upper) << c.text;
  }
}

TEST(Text, PathsKeepUtf8) {
  const std::string name = "Gerät Ω";
  EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
  // Joined with the system's own separator ("\\" on Windows).
  const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
  EXPECT_EQ(path_to_utf8(path_from_utf8("a") / path_from_utf8(name)), "a" + separator + name);
}

}  // namespace
}  // namespace tqr::app
