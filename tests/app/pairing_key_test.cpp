#include "app/pairing_key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/secure_random.h"

namespace tqr::app {
namespace {

TEST(PairingKeyTest, GeneratedKeyIsFiveGroupsOfFiveBase32Characters) {
  std::set<std::string> seen;
  for (int round = 0; round < 200; ++round) {
    const std::string key = new_pairing_key();
    ASSERT_EQ(key.size(), 29u) << key;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const bool hyphen_place = (i + 1) % 6 == 0;  // positions 6, 12, 18, 24 counting from 1
      if (hyphen_place) {
        EXPECT_EQ(key[i], '-') << key;
      } else {
        const char c = key[i];
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << key;
      }
    }
    EXPECT_EQ(normalize_pairing_key(key).size(), 25u);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u) << "keys repeat";
}

TEST(PairingKeyTest, EveryBase32CharacterTurnsUp) {
  // Keys cover the whole alphabet: a slip in the bit slicing would leave some
  // characters out (or let others in, which the shape test catches).
  std::set<char> seen;
  for (int round = 0; round < 100; ++round) {
    for (char c : new_pairing_key()) {
      if (c != '-') seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(PairingKeyTest, NormalisedFormKeepsOnlyUpperCaseLettersAndDigits) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"ABCDE-FGHIJ-KLMNO-PQRST-UVWX2", "ABCDEFGHIJKLMNOPQRSTUVWX2"},
      {"abcde fghij klmno pqrst uvwx2", "ABCDEFGHIJKLMNOPQRSTUVWX2"},
      {"abcdefghijklmnopqrstuvwx2", "ABCDEFGHIJKLMNOPQRSTUVWX2"},
      {"  aBcDe-\tfGhIj--klmno.pqrst_uvwx2 \n", "ABCDEFGHIJKLMNOPQRSTUVWX2"},
      // Full case mapping: one character may become several.
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},  // straße
      {"\xef\xac\x81"
       "x",
       "FIX"},  // the ligature fi
      // Letters and digits of any script stay, upper-cased where they have case.
      {"\xc3\xa9t\xc3\xa9-1",
       "\xc3\x89T\xc3\x89"
       "1"},                                                     // été-1 -> ÉTÉ1
      {"\xd9\xa3\xd9\xa4", "\xd9\xa3\xd9\xa4"},                  // Arabic-Indic digits 3 4
      {"\xce\xb1\xce\xb2", "\xce\x91\xce\x92"},                  // αβ -> ΑΒ
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},  // 日本 (no case)
      // Punctuation, symbols and blanks of any kind go.
      {"a!b@c#d$e%f^&*()+=[]{};:'\",<>/?\\|`~", "ABCDEF"},
      {"a\xe2\x80\x94"
       "b\xc2\xa0"
       "c\xe2\x82\xac",
       "ABC"},  // em dash, no-break space, euro sign
      {"", ""},
      {"---", ""},
      // Broken UTF-8 is dropped, not guessed at.
      {"ab\xff"
       "cd",
       "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_pairing_key(c.input), c.expected);
  }
}

TEST(Base64Test, StrictDecodingAcceptsOnlyCanonicalStandardBase64) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<unsigned char> bytes;
  };
  const std::vector<Case> cases = {
      {"", true, {}},
      {"Zg==", true, {'f'}},
      {"Zm8=", true, {'f', 'o'}},
      {"Zm9v", true, {'f', 'o', 'o'}},
      {"Zm9vYg==", true, {'f', 'o', 'o', 'b'}},
      {"+/+/", true, {0xfb, 0xff, 0xbf}},
      {"Zm9", false, {}},       // length not a multiple of 4
      {"Zg=", false, {}},       // padding cut short
      {"Zg", false, {}},        // padding missing
      {"Zh==", false, {}},      // non-canonical: dropped bits not zero
      {"Zm9=", false, {}},      // non-canonical
      {"Zg==Zg==", false, {}},  // padding inside
      {"Z===", false, {}},      // too much padding
      {"====", false, {}},
      {"Z=g=", false, {}},
      {"Zm-v", false, {}},  // URL-safe alphabet
      {"Zm_v", false, {}},
      {"Zm9v\n", false, {}},  // line break
      {"Zm 9v", false, {}},
      {"ABCDE-FGHIJ-KLMNO-PQRST-UVWXY", false, {}},  // a plain pairing key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<unsigned char> out;
    EXPECT_EQ(base64_decode_strict(c.text, out), c.valid);
    if (c.valid) {
      EXPECT_EQ(out, c.bytes);
    }
  }
}

TEST(Base64Test, EncodingRoundTripsEveryLength) {
  for (std::size_t size = 0; size < 40; ++size) {
    const auto bytes = secure_random_bytes(size);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    std::vector<unsigned char> back;
    ASSERT_TRUE(base64_decode_strict(text, back)) << text;
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(base64_encode({'f', 'o', 'o', 'b', 'a'}), "Zm9vYmE=");
  EXPECT_EQ(base64_url_encode_unpadded({0xfb, 0xff, 0xbf, 0xfb}), "-_-_-w");
}

TEST(SecureRandomTest, HexIdsAre32LowerCaseDigits) {
  const std::string id = random_hex_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_hex_id(), id);
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex_lower(bytes, sizeof bytes), "000fa5ff");
}

}  // namespace
}  // namespace tqr::app
