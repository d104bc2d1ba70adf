#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tqr::app {
class HostConfig;
}

// Pairing-mode proofs: HMAC-SHA256, keyed with the UTF-8 bytes of the
// normalised pairing key, over a fixed label followed by the hello's nonce,
// written as 64 lower-case hex digits. The client proves the key with one label
// and the host proves it back with the other, so a client proof can never be
// replayed as a server proof. The key never crosses the network.
namespace tqr::protocol {

// Fixed for every end that speaks the protocol (host, viewer, headset app).
inline constexpr std::string_view CLIENT_PROOF_LABEL = "TarvokQuestRemote-client-proof-v1:";
inline constexpr std::string_view SERVER_PROOF_LABEL = "TarvokQuestRemote-server-proof-v1:";

inline constexpr std::size_t NONCE_BYTES = 24;

// 24 bytes from the secure random source in URL-safe Base64 without padding
// (32 characters). New for every connection.
std::string new_nonce();

// `normalized_key` is the key after app::normalize_pairing_key.
std::string client_proof(std::string_view normalized_key, std::string_view nonce);
std::string server_proof(std::string_view normalized_key, std::string_view nonce);

// The host's side: both read the pairing key from the configuration at the
// moment of the call, so a rotated key applies to the next handshake.
std::string expected_proof(const app::HostConfig& config, std::string_view nonce);
std::string server_proof(const app::HostConfig& config, std::string_view nonce);

// What the host answers a pairing-mode auth line with: the server proof for
// `nonce` when `proof` proves the configured key (compared in constant time),
// nothing when it does not. Both proofs come from one reading of the key.
std::optional<std::string> answer_client_proof(const app::HostConfig& config,
                                               std::string_view nonce, std::string_view proof);

// Equality in time that depends only on the lengths, for proofs, fingerprints,
// tokens and checksums. Texts of different lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tqr::protocol
