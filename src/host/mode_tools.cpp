#include "host/mode_tools.h"

#include <stdexcept>

#include "app/config.h"
#include "app/text.h"
#include "desktop/image.h"
#include "host/remote_host.h"
#include "peers/tailscale.h"
#include "protocol/proof.h"
#include "video/capture.h"
#include "video/ffmpeg.h"

namespace tqr::host {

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
  tools.expected_proof = [](app::HostConfig& config, std::string_view nonce) {
    // A host as a client would meet it; building it opens nothing.
    RemoteHost host(config);
    return protocol::expected_proof(config, nonce);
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
