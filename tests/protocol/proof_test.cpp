#include "protocol/proof.h"

#include <gtest/gtest.h>

#include <set>

#include "app/pairing_key.h"

namespace tqr::protocol {
namespace {

// Computed independently with the openssl command-line tool:
//   printf '%s' "<label><nonce>" | openssl dgst -sha256 -mac HMAC -macopt key:<key>
constexpr std::string_view KEY = "K7QF2M4XTAJ3RZPLW6DNBHE5C";
constexpr std::string_view NONCE = "q3Rz-8vLxN0aPk_2mWcY7sTbHfJd4uQe";
constexpr std::string_view CLIENT =
    "8a2b885ed43f2cf818ea5ef20b6d6166a34194a3dd08ea5a2ed6bce835094d0f";
constexpr std::string_view SERVER =
    "97e6e452eaadc135d792c7863aa312196935121c1c166358eb3bb5f7fe593bf5";

TEST(Proof, WorkedExample) {
  EXPECT_EQ(client_proof(KEY, NONCE), CLIENT);
  EXPECT_EQ(server_proof(KEY, NONCE), SERVER);
  // The key as the user types it normalises to the same proof.
  EXPECT_EQ(client_proof(app::normalize_pairing_key("k7qf2-m4xta-j3rzp-lw6dn-bhe5c"), NONCE),
            CLIENT);
}

TEST(Proof, LabelsAreFixedAsciiAndDiffer) {
  EXPECT_NE(CLIENT_PROOF_LABEL, SERVER_PROOF_LABEL);
  for (const auto label : {CLIENT_PROOF_LABEL, SERVER_PROOF_LABEL}) {
    for (const char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7F) << label;
  }
  EXPECT_EQ(CLIENT_PROOF_LABEL, "TarvokQuestRemote-client-proof-v1:");
  EXPECT_EQ(SERVER_PROOF_LABEL, "TarvokQuestRemote-server-proof-v1:");
}

TEST(Proof, DeterministicAndBoundToKeyNonceAndSide) {
  const std::string proof = client_proof(KEY, NONCE);
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_EQ(proof.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(client_proof(KEY, NONCE), proof);
  EXPECT_NE(server_proof(KEY, NONCE), proof);
  EXPECT_NE(client_proof("K7QF2M4XTAJ3RZPLW6DNBHE5D", NONCE), proof);
  EXPECT_NE(client_proof(KEY, "q3Rz-8vLxN0aPk_2mWcY7sTbHfJd4uQf"), proof);
  EXPECT_EQ(client_proof("", NONCE).size(), 64u);  // an empty key still gives a proof
}

TEST(Nonce, LengthAlphabetAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string nonce = new_nonce();
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(
        nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal(CLIENT, std::string(CLIENT)));
  EXPECT_FALSE(constant_time_equal(CLIENT, SERVER));
  EXPECT_FALSE(constant_time_equal(CLIENT, CLIENT.substr(0, 63)));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace tqr::protocol
