#include "host/mode_tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <stdexcept>

#include "app/config.h"
#include "app/pairing_key.h"
#include "app/text.h"
#include "desktop/image.h"
#include "peers/tailscale.h"
#include "protocol/proof.h"
#include "video/capture.h"
#include "video/ffmpeg.h"

namespace tqr::host {

namespace {

// HMAC-SHA256 over label + nonce as lower-case hex, written apart from the
// protocol's own code so that the self-test compares two computations.
std::string independent_proof(const std::string& key, std::string_view label,
                              std::string_view nonce) {
  const std::string message = std::string(label) + std::string(nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size))
    throw std::runtime_error("OpenSSL's HMAC-SHA256 failed");
  std::string hex;
  for (unsigned int i = 0; i < mac_size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", mac[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

void check_pairing_answer(const app::HostConfig& config, std::string_view nonce,
                          const ProofAnswer& answer) {
  const std::string key = app::normalize_pairing_key(config.pairing_key());
  const std::string client = independent_proof(key, protocol::CLIENT_PROOF_LABEL, nonce);
  const std::string server = independent_proof(key, protocol::SERVER_PROOF_LABEL, nonce);

  const auto answered = answer(config, nonce, client);
  if (!answered) throw std::runtime_error("the host refused a correct client proof");
  if (*answered != server)
    throw std::runtime_error("the host answered with a server proof that does not match the key");

  std::string wrong = client;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  if (answer(config, nonce, wrong)) throw std::runtime_error("the host accepted a wrong proof");
}

app::DiagnosticsTools diagnostics_tools() {
  app::DiagnosticsTools tools;
  tools.video_tools = [] {
    app::VideoToolsReport report;
    const auto executable = video::ffmpeg_path();
    if (executable) report.ffmpeg = app::path_to_utf8(*executable);
    if (const auto encoder = video::h264_encoder(executable)) report.encoder = *encoder;
    return report;
  };
  return tools;
}

app::SelfTestTools self_test_tools() {
  app::SelfTestTools tools;
  tools.tailscale_identity = [] { return peers::tailscale_identity(); };
  tools.check_proof = [](app::HostConfig& config, std::string_view nonce) {
    check_pairing_answer(config, nonce, protocol::answer_client_proof);
  };
  tools.capture_jpeg = [](int max_width, int quality) {
    auto frame = video::capture_jpeg(max_width, quality);
    return app::SelfTestCapture{std::move(frame.jpeg), frame.width, frame.height};
  };
  tools.jpeg_size = [](std::span<const std::uint8_t> jpeg) {
    // No screen is bigger than this; a larger header is a broken picture.
    constexpr std::uint64_t MAX_PIXELS = 16384ull * 16384ull;
    const auto decoded = desktop::decode_jpeg(jpeg, MAX_PIXELS);
    if (decoded.status != desktop::DecodedImage::Status::ok)
      throw std::runtime_error("the JPEG could not be decoded");
    return std::pair<int, int>(decoded.image.width, decoded.image.height);
  };
  return tools;
}

}  // namespace tqr::host
