#include "app/self_test.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <ostream>
#include <stdexcept>

#include "app/config.h"
#include "app/identity.h"
#include "app/pairing_key.h"
#include "app/text.h"
#include "app/version.h"

namespace tqr::app {

namespace {

// A failed check, named for the error stream.
class CheckFailed : public std::runtime_error {
 public:
  CheckFailed(std::string check, const std::string& detail)
      : std::runtime_error(detail), check_(std::move(check)) {}
  const std::string& check() const { return check_; }

 private:
  std::string check_;
};

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

template <class F>
auto checked(const std::string& check, F&& step) {
  try {
    return step();
  } catch (const CheckFailed&) {
    throw;
  } catch (const std::exception& error) {
    throw CheckFailed(check, error.what());
  }
}

void run_checks(HostConfig& config, const SelfTestTools& tools, std::ostream& out) {
  out << "Host version: " << HOST_VERSION << '\n';
  out << "Config: " << path_to_utf8(config.path) << '\n';
  out << "Certificate: " << path_to_utf8(config.cert_path) << '\n';
  out << "Fingerprint: " << config.certificate_fingerprint() << '\n';
  // Only the length: the key itself never reaches a console or a log.
  out << "Pairing key length: " << normalize_pairing_key(config.pairing_key()).size() << '\n';
  out << "Addresses: " << joined(local_ipv4_addresses()) << '\n';
  auto [dns_name, tailscale_ips] = tools.tailscale_identity
                                       ? tools.tailscale_identity()
                                       : std::pair<std::string, std::vector<std::string>>{};
  out << "Tailscale DNS: " << (dns_name.empty() ? "not connected" : dns_name) << '\n';
  out << "Tailscale IPs: " << (tailscale_ips.empty() ? "none" : joined(tailscale_ips)) << '\n';
  out.flush();

  checked("proof", [&] { tools.check_proof(config, SELF_TEST_NONCE); });

  const SelfTestCapture capture =
      checked("capture", [&] { return tools.capture_jpeg(config.max_width, config.jpeg_quality); });
  const auto& jpeg = capture.jpeg;
  const bool framed = jpeg.size() >= 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 &&
                      jpeg[jpeg.size() - 2] == 0xFF && jpeg[jpeg.size() - 1] == 0xD9;
  if (!framed) throw CheckFailed("capture", "the picture is not a complete JPEG");
  if (capture.source_width <= 0 || capture.source_height <= 0)
    throw CheckFailed("capture", fmt::format("the captured size is {}x{}", capture.source_width,
                                             capture.source_height));
  if (jpeg.size() <= 1000)
    throw CheckFailed("capture", fmt::format("the JPEG has only {} bytes", jpeg.size()));

  const auto [width, height] = checked("decode", [&] { return tools.jpeg_size(jpeg); });
  if (width > config.max_width)
    throw CheckFailed("decode", fmt::format("the stream is {} pixels wide, above max_width {}",
                                            width, config.max_width));
  out << "Capture: source=" << capture.source_width << "x" << capture.source_height
      << ", stream=" << width << "x" << height << ", " << jpeg.size() << " bytes\n";
  out << "SELF_TEST_PASS\n";
  out.flush();
}

}  // namespace

int self_test(HostConfig& config, const SelfTestTools& tools, std::ostream& out,
              std::ostream& err) {
  try {
    run_checks(config, tools, out);
    return 0;
  } catch (const CheckFailed& failed) {
    out.flush();
    err << "SELF_TEST_FAIL: " << failed.check() << " check failed: " << failed.what() << '\n';
    spdlog::error("Self-test {} check failed: {}", failed.check(), failed.what());
  } catch (const std::exception& error) {
    out.flush();
    err << "SELF_TEST_FAIL: " << error.what() << '\n';
    spdlog::error("Self-test failed: {}", error.what());
  }
  return 1;
}

}  // namespace tqr::app
