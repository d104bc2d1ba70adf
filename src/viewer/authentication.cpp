/*
 * Takes an open connection through TLS and the exchange of handshake lines, and returns only when
 * the host may start streaming. authenticate() sets the order: certificate, pin, hello, auth line,
 * answer. read_host_hello() and read_host_answer() judge one parsed line each, and the hello's
 * nonce goes into the proofs of both sides. The AuthResult fills up step by step and reaches the
 * caller only if nothing threw. check_tailscale_peer() is not called from here; the caller runs it
 * first.
 */
#include "viewer/authentication.h"

#include <algorithm>

#include "app/text.h"
#include "app/version.h"
#include "peers/tailscale.h"
#include "platform/host_name.h"
#include "protocol/handshake.h"
#include "protocol/proof.h"
#include "viewer/frame.h"
#include "viewer/session_errors.h"
#include "viewer/tls_connection.h"

namespace tqr::viewer {

using Json = nlohmann::ordered_json;

// An empty line or JSON that is not an object is reported as "ConnectionError", any other parse
// failure as "FormatError". Neither is a Rejection, so garbled bytes do not count as a refusal by
// the host.
Json read_host_line(const std::string& line) {
  if (line.empty()) throw ConnectionError("ConnectionError", "Invalid server handshake");
  try {
    return protocol::parse_handshake_line(line);
  } catch (const protocol::HandshakeError& e) {
    if (e.kind() == protocol::HandshakeErrorKind::not_an_object) {
      throw ConnectionError("ConnectionError", "Invalid server handshake");
    }
    throw ConnectionError("FormatError", "Remote handshake line is not UTF-8 JSON");
  }
}

namespace {

// 0 stands for unknown: a missing key, a string or 1080.5 all give it. The clamp works on 64 bits
// before the cast, so 5000000000 becomes 1048576 and -5 becomes 0 instead of wrapping in an int.
int dimension(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(found->get<std::int64_t>(), 0, 1 << 20));
}

// The widest and tallest screen or monitor a hello line or answer announces.
std::pair<int, int> largest_announced(const Json& object) {
  // Width and height grow separately, so the pair may fit no single monitor: 1920x1080 beside
  // 1080x1920 gives 1920x1920.
  int width = dimension(object, "width");
  int height = dimension(object, "height");
  if (const auto monitors = object.find("monitors");
      monitors != object.end() && monitors->is_array()) {
    for (const auto& monitor : *monitors) {
      if (!monitor.is_object()) continue;
      width = std::max(width, dimension(monitor, "width"));
      height = std::max(height, dimension(monitor, "height"));
    }
  }
  return {width, height};
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Json read_json_line(TlsConnection& connection) {
  return read_host_line(connection.read_line(protocol::MAX_CONTROL_PAYLOAD));
}

}  // namespace

// Lower case matters because the mode is later compared exactly. An unknown mode passes through,
// and authenticate() then handles it like pairing, with a proof, since it tests only for
// "tailscale".
std::string auth_mode_of(const peers::DeviceProfile& profile) {
  std::string mode = app::lower_case(profile.auth_mode);
  return mode.empty() ? "pairing" : mode;
}

void check_tailscale_peer(const std::string& peer_ip, const peers::DeviceProfile& profile) {
  const peers::PeerVerdict verdict = peers::check_tailscale_peer(peer_ip, {"windows"});
  if (verdict.result == peers::PeerCheck::lookup_failed) {
    throw ConnectionError("ConnectionError",
                          "Tailscale could not confirm the remote device: " + verdict.failure);
  }
  // The order protects the last test: the identity is dereferenced only once it is known to exist,
  // and a profile without a stable id is refused before an empty id could equal another empty one.
  if (verdict.result != peers::PeerCheck::verified || !verdict.identity ||
      profile.stable_id.empty() ||
      !protocol::constant_time_equal(verdict.identity->stable_id, profile.stable_id)) {
    throw Rejection(
        "Auto-auth rejected: the destination is not the expected Ondrel-owned Windows device "
        "on Tailscale");
  }
}

protocol::HelloInfo read_host_hello(const Json& hello_object, const std::string& fingerprint,
                                    const std::string& mode) {
  protocol::HelloInfo hello;
  try {
    hello = protocol::read_hello(hello_object);
  } catch (const protocol::HandshakeError&) {
    throw ConnectionError("ConnectionError", "The remote app uses an incompatible protocol");
  }
  if (!hello.protocol_matches()) {
    throw ConnectionError("ConnectionError", "The remote app uses an incompatible protocol");
  }
  // `fingerprint` comes from the certificate this TLS connection presented, so a hello relayed
  // from a host with another certificate fails here.
  if (!protocol::constant_time_equal(app::upper_case(hello.fingerprint), fingerprint)) {
    throw Rejection("TLS certificate fingerprint mismatch");
  }
  // Checked before the auth line is sent. The pairing mode has no such check here; a host without
  // it shows up in its answer.
  if (mode == "tailscale" && !contains(hello.auth_modes, "tailscale")) {
    throw Rejection("Remote computer must be upgraded to Tarvok Quest Remote 0.3.3");
  }
  return hello;
}

void read_host_answer(Json hello_object, const Json& answer, const AuthRequest& request,
                      const std::string& nonce, AuthResult& result) {
  const protocol::AuthReply reply = protocol::read_auth_reply(answer);
  if (!reply.ok) throw Rejection(reply.message.empty() ? "Authentication rejected" : reply.message);
  if (app::lower_case(reply.auth_mode) != request.mode) {
    throw Rejection("Remote host changed the authentication mode");
  }
  // Pairing proves both ways: the host must show that it knows the key too, over the same nonce.
  // An absent proof is refused like a wrong one. Tailscale mode has no key, so it skips this.
  if (request.mode == "pairing" &&
      (reply.server_proof.empty() ||
       !protocol::constant_time_equal(reply.server_proof,
                                      protocol::server_proof(request.pairing_key, nonce)))) {
    throw Rejection("Remote host must be upgraded to Tarvok Quest Remote 0.3.0 or newer");
  }
  // A host may only choose what was offered: a decoder that was never
  // offered would fail, and that failure must not reset the back-off.
  if (reply.video_codec == "h264" && !request.offer_h264) {
    throw ConnectionError("ProtocolError", "Remote chose H.264, which this viewer did not offer");
  }
  result.h264 = reply.video_codec == "h264";
  result.host_name = reply.host;
  // Both records are measured before the merge below, which would overwrite the hello's size: 2560
  // in the hello and 1920 in the answer must give 2560.
  const auto [hello_width, hello_height] = largest_announced(hello_object);
  const auto [answer_width, answer_height] = largest_announced(answer);
  const int width = std::max(hello_width, answer_width);
  const int height = std::max(hello_height, answer_height);
  // One unknown side makes both unknown: 1920 by 0 yields the full maximum in each direction, not
  // 1920 by the maximum.
  const bool announced = width > 0 && height > 0;
  result.screen_width = announced ? std::min(width, MAX_FRAME_WIDTH) : MAX_FRAME_WIDTH;
  result.screen_height = announced ? std::min(height, MAX_FRAME_HEIGHT) : MAX_FRAME_HEIGHT;
  // The answer wins where both have a key; keys found only in the hello stay.
  for (const auto& [key, value] : answer.items()) hello_object[key] = value;
  result.hello = std::move(hello_object);
}

AuthResult authenticate(TlsConnection& connection, const AuthRequest& request) {
  const auto started = TlsConnection::Clock::now();
  // A host that sends its lines a byte at a time cannot stretch this.
  connection.set_deadline(started + request.handshake_limit);
  // The shorter limit covers the TLS handshake only. It is taken back before the lines are read,
  // which leaves them to the overall deadline.
  connection.set_wait_limit(request.tls_limit);
  connection.handshake(request.profile.host);
  connection.set_wait_limit(std::chrono::milliseconds::zero());

  AuthResult result;
  result.fingerprint = connection.peer_fingerprint();
  const std::string pinned = app::upper_case(request.profile.fingerprint);
  // Compared before any line is read or sent, so a host with a changed certificate gets no proof.
  // An empty pin skips the test and is reported through first_pin.
  if (!pinned.empty() && !protocol::constant_time_equal(pinned, result.fingerprint)) {
    throw Rejection(
        "Security check failed: this computer's certificate changed. Remove and pair the device "
        "again only if that change was expected.");
  }
  result.first_pin = pinned.empty();

  Json hello_object = read_json_line(connection);
  const protocol::HelloInfo hello = read_host_hello(hello_object, result.fingerprint, request.mode);
  result.features = hello.features;

  protocol::AuthMessage auth;
  auth.device = platform::host_name() + " Windows";
  auth.version_code = 999999;
  auth.app_version = std::string(app::HOST_VERSION);
  auth.auth_mode = request.mode;
  auth.video_codecs = request.offer_h264 ? std::vector<std::string>{"h264", "jpeg"}
                                         : std::vector<std::string>{"jpeg"};
  auth.features = {"stats"};
  auth.previous_disconnect = request.previous_disconnect;
  if (request.mode == "tailscale") {
    auth.platform = "windows";
  } else {
    // Needs the hello's nonce, which is why the auth line cannot go out before the hello is read.
    auth.proof = protocol::client_proof(request.pairing_key, hello.nonce);
  }
  const std::string auth_line = protocol::json_line(protocol::build_auth(auth));
  connection.write_all(protocol::text_bytes(auth_line));

  const Json answer = read_json_line(connection);
  read_host_answer(std::move(hello_object), answer, request, hello.nonce, result);
  // The connection lives on for the stream; a deadline left in place would cut it off when the
  // handshake limit expires.
  connection.set_deadline(std::nullopt);
  return result;
}

}  // namespace tqr::viewer
