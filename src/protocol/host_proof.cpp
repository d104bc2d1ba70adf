// Kept apart from proof.cpp so that programs using only the key-based proofs
// (the viewer, the fuzz targets) do not pull in the host configuration.
#include "app/config.h"
#include "app/pairing_key.h"
#include "protocol/proof.h"

namespace tqr::protocol {

std::string expected_proof(const app::HostConfig& config, std::string_view nonce) {
  return client_proof(app::normalize_pairing_key(config.pairing_key()), nonce);
}

std::string server_proof(const app::HostConfig& config, std::string_view nonce) {
  return server_proof(app::normalize_pairing_key(config.pairing_key()), nonce);
}

std::optional<std::string> answer_client_proof(const app::HostConfig& config,
                                               std::string_view nonce, std::string_view proof) {
  const std::string key = app::normalize_pairing_key(config.pairing_key());
  if (!constant_time_equal(proof, client_proof(key, nonce))) return std::nullopt;
  return server_proof(key, nonce);
}

}  // namespace tqr::protocol
