#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "peers/device_store.h"
#include "protocol/handshake.h"

// The steps between an open TCP connection and the stream: the Tailscale
// peer check, TLS, the pin, the host's hello, the auth line and its answer.
// Every refusal that retrying cannot cure is a Rejection; the rest are
// ConnectionErrors (session_errors.h).
namespace tqr::viewer {

class TlsConnection;

struct AuthRequest {
  peers::DeviceProfile profile;
  std::string pairing_key;  // normalized; empty in Tailscale mode
  std::string mode;         // "pairing" or "tailscale", lower-case
  bool offer_h264 = false;
  std::optional<nlohmann::ordered_json> previous_disconnect;
  // One bound for the whole exchange: TLS, hello and the answer together.
  std::chrono::milliseconds handshake_limit{15000};
  // The TLS handshake alone, within that.
  std::chrono::milliseconds tls_limit{8000};
};

struct AuthResult {
  std::string fingerprint;            // the host certificate's, as advertised
  bool first_pin = false;             // nothing was pinned before: save `fingerprint`
  nlohmann::ordered_json hello;       // the hello line with the auth_ok answer merged over it
  std::string host_name;              // the answer's "host", empty when absent
  bool h264 = false;                  // the host chose H.264 (only ever when offered)
  std::vector<std::string> features;  // the hello's
  // The largest screen the hello and the answer announce (the screen, the
  // largest monitor), within MAX_FRAME_WIDTH x MAX_FRAME_HEIGHT: no picture
  // of this host is larger.
  int screen_width = 0;
  int screen_height = 0;
};

// The auth line's mode for a profile: "pairing" unless it says otherwise.
std::string auth_mode_of(const peers::DeviceProfile& profile);

// In Tailscale mode, before any TLS byte: the peer at `peer_ip` must be the
// profile's device. Throws Rejection for a peer that is someone else, and
// ConnectionError when Tailscale could not be asked (a passing failure).
void check_tailscale_peer(const std::string& peer_ip, const peers::DeviceProfile& profile);

// The host's two lines as this viewer reads them, apart from the connection
// (authenticate() runs them on the lines it reads; the fuzz targets run them
// on any bytes). Each throws what authenticate() throws for that line.
//
// One line without its LF as a JSON object.
nlohmann::ordered_json read_host_line(const std::string& line);
// The hello: this protocol, the certificate of `fingerprint` (upper-case),
// and the Tailscale mode offered when `mode` is "tailscale".
protocol::HelloInfo read_host_hello(const nlohmann::ordered_json& hello_object,
                                    const std::string& fingerprint, const std::string& mode);
// The answer to the auth line sent for `request` with the hello's `nonce`:
// fills `result`'s codec, host name, screen size and merged hello.
void read_host_answer(nlohmann::ordered_json hello_object, const nlohmann::ordered_json& answer,
                      const AuthRequest& request, const std::string& nonce, AuthResult& result);

// TLS, pin, hello, auth and answer on `connection`, all within the request's
// handshake limit. The caller clears its previous-disconnect report once this
// returns (the host has read it).
AuthResult authenticate(TlsConnection& connection, const AuthRequest& request);

}  // namespace tqr::viewer
