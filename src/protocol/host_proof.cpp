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

}  // namespace tqr::protocol
