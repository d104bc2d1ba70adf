// What a viewer reads of a host's handshake: the hello line, then the answer
// to its auth line (auth_ok or auth_error), as authenticate() reads them after
// TLS. The first byte picks the viewer's side (bit 0: Tailscale mode, bit 1:
// H.264 offered); the rest is the hello line, a LF, and the answer line. The
// host's certificate fingerprint and the pairing key are fixed, so a hello that
// names that fingerprint and an answer with that key's server proof for the
// hello's nonce get through (the seeds carry both).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/text.h"
#include "viewer/authentication.h"
#include "viewer/frame.h"
#include "viewer/session_errors.h"

using namespace tqr;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view HOST_FINGERPRINT =
    "3F:9A:61:0C:DE:44:B2:17:80:5E:C3:29:AA:71:0F:E8:52:96:1D:4B:C0:37:8E:F5:26:A9:D1:63:0B:7C:E4:"
    "18";
constexpr std::string_view PAIRING_KEY = "K7Q2M9X4P8W3";

// The line up to the first LF, and what follows it.
std::pair<std::string, std::string_view> first_line(std::string_view text) {
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, lf)), text.substr(lf + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  viewer::AuthRequest request;
  request.mode = (data[0] & 1) ? "tailscale" : "pairing";
  request.pairing_key = request.mode == "pairing" ? std::string(PAIRING_KEY) : "";
  request.offer_h264 = (data[0] & 2) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto [hello_line, rest] = first_line(text);
  const std::string answer_line = first_line(rest).first;

  try {
    Json hello_object = viewer::read_host_line(hello_line);
    FUZZ_CHECK(hello_object.is_object());
    const protocol::HelloInfo hello =
        viewer::read_host_hello(hello_object, std::string(HOST_FINGERPRINT), request.mode);
    FUZZ_CHECK(hello.protocol_matches());
    FUZZ_CHECK(request.mode != "tailscale" ||
               std::find(hello.auth_modes.begin(), hello.auth_modes.end(), "tailscale") !=
                   hello.auth_modes.end());

    const Json answer = viewer::read_host_line(answer_line);
    FUZZ_CHECK(answer.is_object());
    viewer::AuthResult result;
    viewer::read_host_answer(hello_object, answer, request, hello.nonce, result);

    // Only an auth_ok in the viewer's mode gets here, and only with a codec
    // the viewer offered.
    FUZZ_CHECK(answer.value("type", Json()) == "auth_ok");
    FUZZ_CHECK(!result.h264 || request.offer_h264);
    // No picture of this host may exceed what the viewer can hold.
    FUZZ_CHECK(result.screen_width >= 1 && result.screen_width <= viewer::MAX_FRAME_WIDTH);
    FUZZ_CHECK(result.screen_height >= 1 && result.screen_height <= viewer::MAX_FRAME_HEIGHT);
    FUZZ_CHECK(protocol::is_valid_utf8(result.host_name));
    // The merged record keeps every member of the answer over the hello's.
    FUZZ_CHECK(result.hello.is_object());
    for (const auto& [key, value] : answer.items()) FUZZ_CHECK(result.hello.at(key) == value);
  } catch (const viewer::Rejection& e) {
    FUZZ_CHECK(protocol::is_valid_utf8(e.what()));
  } catch (const viewer::ConnectionError& e) {
    FUZZ_CHECK(!e.kind().empty());
  }
  // Anything else thrown escapes: the viewer's run would report it as an
  // unexplained failure, and libFuzzer keeps the input.
  return 0;
}
