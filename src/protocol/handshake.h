#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

// The JSON-line handshake: hello (host), auth (client), auth_ok or auth_error
// (host). Each line is one compact, pure-ASCII JSON object and an LF, at most
// MAX_CONTROL_PAYLOAD bytes with the LF. Pure functions and an incremental line
// reader; the caller owns the socket and the time-outs.
namespace tqr::protocol {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_HANDSHAKE_LINE = MAX_CONTROL_PAYLOAD;  // LF included

enum class HandshakeErrorKind {
  invalid_payload,  // "invalid handshake payload": empty, end of stream, too long, not UTF-8 JSON
  not_an_object,    // "handshake must be an object"
  bad_integer,      // "protocol" or "version_code" that cannot be read as an integer
};

// A malformed handshake. The host ends the connection without an auth_error and
// without counting a failed attempt.
class HandshakeError : public std::runtime_error {
 public:
  HandshakeError(HandshakeErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  static HandshakeError invalid_payload();
  static HandshakeError not_an_object();
  HandshakeErrorKind kind() const { return kind_; }

 private:
  HandshakeErrorKind kind_;
};

// The compact pure-ASCII form and its LF. Bytes of a string member that are not
// UTF-8 are written as U+FFFD. Throws std::length_error when the line would be
// longer than MAX_HANDSHAKE_LINE, since the other end would refuse it.
std::string json_line(const Json& object);

// Parses one line (without its LF). Throws HandshakeError: invalid_payload for
// an empty line, a line that is not UTF-8 or not JSON (a byte-order mark is not
// JSON) or nested deeper than MAX_JSON_DEPTH; not_an_object for JSON that is
// not an object.
Json parse_handshake_line(std::string_view line);

// Collects one handshake line from a stream handed over in fragments of any
// size, without ever holding more than MAX_HANDSHAKE_LINE - 1 bytes.
class HandshakeLineReader {
 public:
  // Takes bytes up to and including the LF and returns how many it took; the
  // bytes after the LF are the start of whatever follows (framed messages after
  // auth_ok) and stay with the caller. Throws HandshakeError::invalid_payload()
  // as soon as the line can no longer end within MAX_HANDSHAKE_LINE bytes.
  // Takes nothing once the line is complete.
  std::size_t feed(std::string_view bytes);

  bool complete() const { return complete_; }

  // The line as JSON; only once complete(). Throws as parse_handshake_line.
  // At an end of stream before complete(), the error is
  // HandshakeError::invalid_payload().
  Json object() const;

 private:
  std::string line_;
  bool complete_ = false;
};

// --- Reading rules ---------------------------------------------------------

// A member "as text": a string as it is; a number or a boolean as its JSON
// text ("42", "true"); an array or an object as its compact JSON; nullopt when
// the member is absent or null.
std::optional<std::string> text_member(const Json& object, std::string_view key);

// A member "as an integer": a JSON integer; a JSON number with an integral
// value (2.0); a string of ASCII decimal digits with an optional sign ("7",
// "-3"). Absent or null gives `when_absent`. Anything else (1.5, "1.0", " 7",
// true, [], {}, or a value outside the signed 64-bit range) throws
// HandshakeError(bad_integer).
std::int64_t integer_member(const Json& object, std::string_view key, std::int64_t when_absent);

// The string items of an array member, lower-cased, in order; other items are
// skipped. Empty when the member is absent or not an array.
std::vector<std::string> lower_string_items(const Json& object, std::string_view key);

// --- hello (host -> client) ------------------------------------------------

struct MonitorEntry {
  int index = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

inline const std::vector<std::string> HOST_AUTH_MODES{"tailscale", "pairing"};
inline const std::vector<std::string> HOST_FEATURES{"stats", "ping", "clipboard_image",
                                                    "device_request_v1"};

struct HelloMessage {
  std::string nonce;
  std::string host;
  int width = 0;
  int height = 0;
  std::string fingerprint;
  std::vector<std::string> video_codecs;  // ["h264","jpeg"] or ["jpeg"]
  std::vector<MonitorEntry> monitors;     // primary first
};

Json build_hello(const HelloMessage& hello);

// What a client reads from the hello. The caller compares `type` with "hello"
// and `protocol` with PROTOCOL_VERSION itself.
struct HelloInfo {
  std::string type;
  std::int64_t protocol = 0;  // 0 when absent
  std::string nonce;
  std::string host;
  std::string fingerprint;  // as sent; compare upper-cased
  std::vector<std::string> auth_modes;
  std::vector<std::string> features;
  std::vector<std::string> video_codecs;
  bool protocol_matches() const { return type == "hello" && protocol == PROTOCOL_VERSION; }
};

// Throws HandshakeError(bad_integer) when "protocol" cannot be read as an integer.
HelloInfo read_hello(const Json& object);

// --- auth (client -> host) -------------------------------------------------

// The auth line as this program's viewer sends it.
struct AuthMessage {
  std::string device;  // the computer's name followed by " Windows"
  std::int64_t version_code = 999999;
  std::string app_version;  // the program's version
  std::string auth_mode;    // "pairing" or "tailscale"
  std::vector<std::string> video_codecs;
  std::vector<std::string> features{"stats"};
  std::optional<Json> previous_disconnect;
  std::string platform;  // sent in tailscale mode ("windows")
  std::string proof;     // sent in any other mode
};

// Members in this order: type, protocol, device, version_code, app_version,
// auth_mode, video_codecs, features, previous_disconnect (when present), then
// platform in tailscale mode or proof otherwise.
Json build_auth(const AuthMessage& auth);

inline constexpr std::size_t MAX_DEVICE_NAME_CHARS = 80;
inline constexpr std::size_t MAX_APP_VERSION_CHARS = 40;

// The auth line as the host reads it, in two parts so that each member is
// read at the step that uses it: a member that cannot be read never hides the
// outcome of an earlier step (a wrong proof beside an unreadable
// "version_code" is still a wrong proof).

// What decides whether the client may in: type and protocol, then the mode and
// what the mode checks.
struct AuthCredentials {
  std::string type;           // "type" as text, empty when absent
  std::int64_t protocol = 0;  // 0 when absent; read only for an auth-typed line
  std::string auth_mode;      // lower-cased; "pairing" when absent or empty
  std::string proof;          // lower-cased; empty when absent
  std::string platform;       // lower-cased; empty when absent
  // False gives the rejection "protocol mismatch".
  bool protocol_matches() const { return type == "auth" && protocol == PROTOCOL_VERSION; }
};

// What the client says about itself, read once it is in.
struct AuthDetails {
  std::string device;                       // "Quest" when absent; first 80 characters
  std::int64_t version_code = 0;            // 0 when absent or negative
  std::string app_version;                  // "unknown" when absent or empty; first 40 characters
  std::vector<std::string> video_codecs;    // string items, lower-cased, client's order
  std::set<std::string> features;           // string items, lower-cased
  std::optional<Json> previous_disconnect;  // only when it is an object
};

// "type", then "protocol" only when the type is "auth" (a line of another type
// is a protocol mismatch whatever its protocol), then the mode, the proof and
// the platform. Throws HandshakeError(bad_integer) when an auth-typed line's
// "protocol" cannot be read as an integer.
AuthCredentials read_auth_credentials(const Json& object);

// Throws HandshakeError(bad_integer) when "version_code" cannot be read as an
// integer. Control characters in "device" and "app_version" become blanks
// (they end up in the log and the TAB-separated access record).
AuthDetails read_auth_details(const Json& object);

// The text of the log record about a client's previous disconnect:
// "Client-reported previous disconnect: <device> app=<app> reason=<reason>
// after=<seconds, 1 decimal>s[ detail=<detail>][ <extra JSON>]".
std::string previous_disconnect_message(std::string_view device, std::string_view app_version,
                                        const Json& report);

// --- auth_ok and auth_error (host -> client) -------------------------------

struct UpdateOffer {
  std::int64_t version_code = 0;
  std::string version_name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 upper-case hex digits
};

struct AuthOkMessage {
  std::string host;
  std::string host_version;
  int width = 0;
  int height = 0;
  int fps = 0;
  std::string video_codec;
  std::string auth_mode;
  std::string server_proof;  // empty in tailscale mode
  std::optional<UpdateOffer> update;
};

Json build_auth_ok(const AuthOkMessage& ok);
Json build_auth_error(std::string_view code, std::string_view message);

// What a client reads from the answer to its auth line.
struct AuthReply {
  bool ok = false;           // "type" is "auth_ok"
  std::string code;          // auth_error: "code" as text
  std::string message;       // auth_error: "message" as text, empty when absent
  std::string auth_mode;     // as sent; "pairing" when absent
  std::string server_proof;  // lower-cased; empty when absent
  std::string video_codec;   // lower-cased; "jpeg" when absent
  std::string host;          // empty when absent
};

AuthReply read_auth_reply(const Json& object);

}  // namespace tqr::protocol
