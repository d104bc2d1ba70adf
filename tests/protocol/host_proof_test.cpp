#include <gtest/gtest.h>

#include "app/config.h"
#include "app/pairing_key.h"
#include "protocol/proof.h"
#include "support/temp_dir.h"
#include "support/user_key.h"

namespace tqr::protocol {
namespace {

constexpr std::string_view HOST_NONCE = "q3Rz-8vLxN0aPk_2mWcY7sTbHfJd4uQe";

// The host's proofs come from the configuration's key as it is at the moment
// of the call, so a key rotated in the desktop application applies to the
// next handshake without a restart.
TEST(HostProof, ReadsTheCurrentPairingKey) {
  test::IsolatedUserKey user;
  test::TempDir dir;
  // Placeholder certificate files: these proofs have no use for a key pair.
  test::write_file(dir / "host-cert.pem", "placeholder");
  test::write_file(dir / "host-key.pem", "placeholder");
  app::HostConfig config(dir.path());

  // The worked example, with the key in its grouped, lower-case form.
  config.set_pairing_key("k7qf2-m4xta-j3rzp-lw6dn-bhe5c");
  EXPECT_EQ(expected_proof(config, HOST_NONCE),
            "8a2b885ed43f2cf818ea5ef20b6d6166a34194a3dd08ea5a2ed6bce835094d0f");
  EXPECT_EQ(server_proof(config, HOST_NONCE),
            "97e6e452eaadc135d792c7863aa312196935121c1c166358eb3bb5f7fe593bf5");

  const std::string before = expected_proof(config, HOST_NONCE);
  config.rotate_pairing_key();
  const std::string after = expected_proof(config, HOST_NONCE);
  EXPECT_NE(after, before);
  const std::string key = app::normalize_pairing_key(config.pairing_key());
  EXPECT_EQ(after, client_proof(key, HOST_NONCE));
  EXPECT_EQ(server_proof(config, HOST_NONCE), server_proof(key, HOST_NONCE));
}

}  // namespace
}  // namespace tqr::protocol
