#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tqr::app {

class HostConfig;

struct SelfTestCapture {
  std::vector<std::uint8_t> jpeg;
  int source_width = 0;  // the captured screen, before scaling
  int source_height = 0;
};

// The pieces of the layers above the application core that the self-test
// drives; the executable hands them in.
struct SelfTestTools {
  // (own Tailscale DNS name, own Tailscale IPv4 addresses); ("", {}) when Tailscale is missing.
  std::function<std::pair<std::string, std::vector<std::string>>()> tailscale_identity;
  // Has the host's own answering code answer a client proof for `nonce` and
  // compares the answer with an independent computation; throws, saying what
  // differs, when they disagree.
  std::function<void(HostConfig& config, std::string_view nonce)> check_proof;
  // One capture of the primary screen, scaled and encoded as the JPEG stream does.
  std::function<SelfTestCapture(int max_width, int quality)> capture_jpeg;
  // The decoded size of a JPEG.
  std::function<std::pair<int, int>(std::span<const std::uint8_t> jpeg)> jpeg_size;
};

inline constexpr std::string_view SELF_TEST_NONCE = "self-test-nonce";

// Prints the identity a client would see, checks a proof, one capture and its
// decoding, then "SELF_TEST_PASS" and returns 0. At the first failed check the
// check is named on `err` and 1 is returned; lines already printed stay.
int self_test(HostConfig& config, const SelfTestTools& tools, std::ostream& out, std::ostream& err);

}  // namespace tqr::app
