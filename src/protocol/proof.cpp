#include "protocol/proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <string>

#include "app/secure_random.h"

namespace tqr::protocol {

namespace {

std::string hmac_sha256_hex(std::string_view key, std::string_view label, std::string_view nonce) {
  std::string message;
  message.reserve(label.size() + nonce.size());
  message.append(label);
  message.append(nonce);
  // OpenSSL wants a non-null key pointer even for an empty key.
  static constexpr unsigned char EMPTY = 0;
  const auto* key_bytes = key.empty() ? &EMPTY : reinterpret_cast<const unsigned char*>(key.data());
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t mac_size = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
                 mac.size(), &mac_size)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return app::to_hex_lower(mac.data(), mac_size);
}

}  // namespace

std::string new_nonce() {
  return app::base64_url_encode_unpadded(app::secure_random_bytes(NONCE_BYTES));
}

std::string client_proof(std::string_view normalized_key, std::string_view nonce) {
  return hmac_sha256_hex(normalized_key, CLIENT_PROOF_LABEL, nonce);
}

std::string server_proof(std::string_view normalized_key, std::string_view nonce) {
  return hmac_sha256_hex(normalized_key, SERVER_PROOF_LABEL, nonce);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tqr::protocol
