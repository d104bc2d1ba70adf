// Reading of handshake objects: the host's auth rules, the client's hello and
// answer readers, and the previous-disconnect log text. The input is one line
// without its LF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/text.h"
#include "fuzz_check.h"
#include "protocol/handshake.h"
#include "protocol/text.h"

using namespace tqr::protocol;

namespace {

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

void check_credentials(const AuthCredentials& c) {
  FUZZ_CHECK(!c.auth_mode.empty());
  FUZZ_CHECK(is_valid_utf8(c.type) && is_valid_utf8(c.auth_mode) && is_valid_utf8(c.proof) &&
             is_valid_utf8(c.platform));
  FUZZ_CHECK(c.type == "auth" || c.protocol == 0);
}

void check_details(const AuthDetails& r) {
  FUZZ_CHECK(is_valid_utf8(r.device) &&
             tqr::app::code_point_count(r.device) <= MAX_DEVICE_NAME_CHARS);
  FUZZ_CHECK(!has_control_character(r.device));
  FUZZ_CHECK(!r.app_version.empty());
  FUZZ_CHECK(is_valid_utf8(r.app_version) &&
             tqr::app::code_point_count(r.app_version) <= MAX_APP_VERSION_CHARS);
  FUZZ_CHECK(!has_control_character(r.app_version));
  FUZZ_CHECK(r.version_code >= 0);
  for (const auto& codec : r.video_codecs) FUZZ_CHECK(is_valid_utf8(codec));
  for (const auto& feature : r.features) FUZZ_CHECK(is_valid_utf8(feature));
  FUZZ_CHECK(!r.previous_disconnect || r.previous_disconnect->is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Json object;
  try {
    object = parse_handshake_line(line);
  } catch (const HandshakeError& e) {
    FUZZ_CHECK(e.kind() != HandshakeErrorKind::bad_integer);
    return 0;
  }
  FUZZ_CHECK(object.is_object());

  std::optional<AuthCredentials> credentials;
  try {
    credentials = read_auth_credentials(object);
    check_credentials(*credentials);
  } catch (const HandshakeError& e) {
    FUZZ_CHECK(e.kind() == HandshakeErrorKind::bad_integer);
  }

  try {
    const AuthDetails request = read_auth_details(object);
    check_details(request);

    if (request.previous_disconnect) {
      const std::string text = previous_disconnect_message(request.device, request.app_version,
                                                           *request.previous_disconnect);
      FUZZ_CHECK(text.starts_with("Client-reported previous disconnect: "));
      FUZZ_CHECK(is_valid_utf8(text));
      // One log record: a client cannot start a new line in the log.
      FUZZ_CHECK(text.find('\n') == std::string::npos && text.find('\r') == std::string::npos);
    }

    // What the host kept reads back unchanged when sent again the way this
    // program's viewer sends it.
    AuthMessage again;
    again.device = request.device;
    again.version_code = request.version_code;
    again.app_version = request.app_version;
    if (credentials) {
      again.auth_mode = credentials->auth_mode;
      again.platform = credentials->platform;
      again.proof = credentials->proof;
    }
    const Json resent = build_auth(again);
    const AuthCredentials recredentials = read_auth_credentials(resent);
    check_credentials(recredentials);
    FUZZ_CHECK(recredentials.protocol_matches());
    const AuthDetails reread = read_auth_details(resent);
    check_details(reread);
    FUZZ_CHECK(reread.device == request.device);
    FUZZ_CHECK(reread.app_version == request.app_version);
    FUZZ_CHECK(reread.version_code == request.version_code);
  } catch (const HandshakeError& e) {
    FUZZ_CHECK(e.kind() == HandshakeErrorKind::bad_integer);
  }

  try {
    const HelloInfo hello = read_hello(object);
    FUZZ_CHECK(is_valid_utf8(hello.nonce) && is_valid_utf8(hello.fingerprint));
  } catch (const HandshakeError& e) {
    FUZZ_CHECK(e.kind() == HandshakeErrorKind::bad_integer);
  }

  const AuthReply reply = read_auth_reply(object);
  FUZZ_CHECK(!reply.video_codec.empty() || object.contains("video_codec"));
  FUZZ_CHECK(is_valid_utf8(reply.message) && is_valid_utf8(reply.server_proof));
  return 0;
}
