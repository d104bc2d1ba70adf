/*
 * Builds and reads the one-line JSON objects the two ends exchange before framed messages start.
 * Incoming bytes collect in HandshakeLineReader up to the LF, parse_handshake_line turns the line
 * into an object, and the read functions pick members out of it through text_member,
 * integer_member and lower_string_items. Absent or null members get defaults rather than errors,
 * while a present value that cannot be read as an integer throws where one is needed. In the other
 * direction the build functions fill an object that json_line serialises.
 */
#include "protocol/handshake.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/text.h"
#include "protocol/json_payload.h"
#include "protocol/payload_json.h"
#include "protocol/text.h"

namespace tqr::protocol {

namespace {

HandshakeError bad_integer(std::string_view key) {
  return HandshakeError(HandshakeErrorKind::bad_integer,
                        fmt::format("handshake member \"{}\" is not an integer", key));
}

// Null counts as absent, and a value that is no object has no members. The pointer refers into
// `object`, so it is valid only while that lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::int64_t> integer_from_text(std::string_view text) {
  const auto number = read_whole_number(text);
  if (!number || number->out_of_range) return std::nullopt;
  return number->value;
}

std::optional<std::int64_t> integer_from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      // The parser stores non-negative integers as unsigned, so an ordinary 5 arrives here too.
      // Values above 9223372036854775807 are refused because the cast would turn them negative.
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      // 2^63 is exact as a double; every integral double below it fits.
      constexpr double limit = 9223372036854775808.0;
      // The range is tested before the cast, since converting an out-of-range double to an integer
      // is undefined. -2^63 itself is allowed because it is the smallest int64; +2^63 is one too
      // many.
      if (!std::isfinite(v) || std::trunc(v) != v || v < -limit || v >= limit) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::string:
      return integer_from_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// nlohmann reads a number beyond the range of a double (1e400) as infinity,
// which it would write back as null; such a line is refused instead.
bool has_non_finite_number(const Json& root) {
  // An explicit stack replaces recursion, so deep nesting does not use up the call stack.
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_number_float() && !std::isfinite(value->get<double>())) return true;
    if (value->is_structured()) {
      for (const auto& child : *value) pending.push_back(&child);
    }
  }
  return false;
}

}  // namespace

HandshakeError HandshakeError::invalid_payload() {
  return HandshakeError(HandshakeErrorKind::invalid_payload, "invalid handshake payload");
}

HandshakeError HandshakeError::not_an_object() {
  return HandshakeError(HandshakeErrorKind::not_an_object, "handshake must be an object");
}

std::string json_line(const Json& object) {
  std::string line = detail::compact_json(object);
  // The LF counts towards the limit, which matches the MAX_HANDSHAKE_LINE - 1 bytes the line
  // reader accepts in front of it.
  line += '\n';
  if (line.size() > MAX_HANDSHAKE_LINE) {
    throw std::length_error("handshake line is longer than 8192 bytes");
  }
  return line;
}

Json parse_handshake_line(std::string_view line) {
  // nlohmann would skip a UTF-8 byte-order mark and would stop reading at a NUL
  // byte, ignoring whatever follows it; neither is JSON, so both are refused.
  if (line.empty() || line.starts_with("\xEF\xBB\xBF") ||
      line.find('\0') != std::string_view::npos || !is_valid_utf8(line)) {
    throw HandshakeError::invalid_payload();
  }
  Json value;
  try {
    value = parse_peer_json(line);
  } catch (const JsonPayloadError&) {
    throw HandshakeError::invalid_payload();  // not JSON, or nested too deeply
  }
  // Checked before the shape, so an array holding an infinite number is reported as an invalid
  // payload, not as a non-object.
  if (has_non_finite_number(value)) throw HandshakeError::invalid_payload();
  if (!value.is_object()) throw HandshakeError::not_an_object();
  return value;
}

// Returns how many bytes were consumed, LF included, so the caller keeps whatever follows the
// line: "ab\ncd" returns 3 and leaves "cd". Once the line is complete, nothing more is taken.
std::size_t HandshakeLineReader::feed(std::string_view bytes) {
  if (complete_) return 0;
  const auto lf = bytes.find('\n');
  const std::size_t piece = lf == std::string_view::npos ? bytes.size() : lf;
  // Without its LF the line may hold MAX_HANDSHAKE_LINE - 1 bytes; one more
  // byte that is not the LF already makes it too long.
  if (line_.size() + piece > MAX_HANDSHAKE_LINE - 1) throw HandshakeError::invalid_payload();
  line_.append(bytes.substr(0, piece));
  if (lf == std::string_view::npos) return bytes.size();
  complete_ = true;
  return lf + 1;
}

Json HandshakeLineReader::object() const {
  // A line still waiting for its LF is an error, even if its text so far would parse.
  if (!complete_) throw HandshakeError::invalid_payload();
  return parse_handshake_line(line_);
}

// A value that is not a string comes back as its compact JSON, so 5 reads as "5" and true as
// "true". An empty string is returned as such, not as nullopt; callers that want a default for it
// test separately.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return detail::compact_json(*value);
}

// The default covers only an absent or null member. The text "7" gives 7, while "x" or 1.5 throws.
std::int64_t integer_member(const Json& object, std::string_view key, std::int64_t when_absent) {
  const Json* value = member(object, key);
  if (!value) return when_absent;
  const auto integer = integer_from_json(*value);
  if (!integer) throw bad_integer(key);
  return *integer;
}

// Items that are not strings are skipped, and anything but an array gives an empty list. Order and
// duplicates are kept.
std::vector<std::string> lower_string_items(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* value = member(object, key);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string()) out.push_back(utf8_lower(item.get_ref<const std::string&>()));
  }
  return out;
}

Json build_hello(const HelloMessage& hello) {
  Json monitors = Json::array();
  for (const auto& m : hello.monitors) {
    monitors.push_back(
        Json{{"index", m.index}, {"width", m.width}, {"height", m.height}, {"primary", m.primary}});
  }
  // Json keeps insertion order, so the order of these assignments is the order on the wire.
  Json j = Json::object();
  j["type"] = "hello";
  j["protocol"] = PROTOCOL_VERSION;
  j["nonce"] = hello.nonce;
  j["host"] = hello.host;
  j["width"] = hello.width;
  j["height"] = hello.height;
  j["fingerprint"] = hello.fingerprint;
  j["auth_modes"] = HOST_AUTH_MODES;
  j["features"] = HOST_FEATURES;
  j["video_codecs"] = hello.video_codecs;
  j["monitors"] = std::move(monitors);
  return j;
}

// Missing members do not fail here: an empty object yields an empty type and protocol 0, which the
// caller has to judge. Only a protocol that is no integer throws.
HelloInfo read_hello(const Json& object) {
  HelloInfo info;
  info.type = text_member(object, "type").value_or("");
  info.protocol = integer_member(object, "protocol", 0);
  info.nonce = text_member(object, "nonce").value_or("");
  info.host = text_member(object, "host").value_or("");
  info.fingerprint = text_member(object, "fingerprint").value_or("");
  info.auth_modes = lower_string_items(object, "auth_modes");
  info.features = lower_string_items(object, "features");
  info.video_codecs = lower_string_items(object, "video_codecs");
  return info;
}

Json build_auth(const AuthMessage& auth) {
  Json j = Json::object();
  j["type"] = "auth";
  j["protocol"] = PROTOCOL_VERSION;
  j["device"] = auth.device;
  j["version_code"] = auth.version_code;
  j["app_version"] = auth.app_version;
  j["auth_mode"] = auth.auth_mode;
  j["video_codecs"] = auth.video_codecs;
  j["features"] = auth.features;
  if (auth.previous_disconnect) j["previous_disconnect"] = *auth.previous_disconnect;
  // Exactly one of the two members is sent. The comparison is exact, so any other spelling of the
  // mode sends the proof.
  if (auth.auth_mode == "tailscale") {
    j["platform"] = auth.platform;
  } else {
    j["proof"] = auth.proof;
  }
  return j;
}

AuthCredentials read_auth_credentials(const Json& object) {
  AuthCredentials credentials;
  credentials.type = text_member(object, "type").value_or("");
  // Read only for an "auth" message, so a malformed protocol in another message does not throw
  // before the caller can see its type.
  if (credentials.type == "auth") credentials.protocol = integer_member(object, "protocol", 0);
  credentials.auth_mode = utf8_lower(text_member(object, "auth_mode").value_or(""));
  // Covers an empty string as well as an absent or null member.
  if (credentials.auth_mode.empty()) credentials.auth_mode = "pairing";
  credentials.proof = utf8_lower(text_member(object, "proof").value_or(""));
  credentials.platform = utf8_lower(text_member(object, "platform").value_or(""));
  return credentials;
}

AuthDetails read_auth_details(const Json& object) {
  AuthDetails details;
  // "Quest" stands in only for an absent or null name; a name sent as "" stays empty, unlike
  // app_version below, where "" also becomes "unknown".
  details.device = app::cut_code_points(
      blank_control_characters(text_member(object, "device").value_or("Quest")),
      MAX_DEVICE_NAME_CHARS);
  // Negative codes are raised to 0, but a value that is no integer still throws.
  details.version_code = std::max<std::int64_t>(0, integer_member(object, "version_code", 0));
  std::string app_version = text_member(object, "app_version").value_or("");
  if (app_version.empty()) app_version = "unknown";
  details.app_version =
      app::cut_code_points(blank_control_characters(app_version), MAX_APP_VERSION_CHARS);
  details.video_codecs = lower_string_items(object, "video_codecs");
  const auto features = lower_string_items(object, "features");
  // The set drops duplicates; video_codecs above stays a list in the order sent.
  details.features = std::set<std::string>(features.begin(), features.end());
  // A report that is not an object is ignored rather than failing the message.
  if (const Json* report = member(object, "previous_disconnect"); report && report->is_object()) {
    details.previous_disconnect = *report;
  }
  return details;
}

// Renders the peer's report as text of bounded length: reason, detail and extra members are cut to
// 80, 240 and 300 code points. `device` and `app_version` go in as given; read_auth_details
// returns them already blanked and cut.
std::string previous_disconnect_message(std::string_view device, std::string_view app_version,
                                        const Json& report) {
  std::string reason = text_member(report, "reason").value_or("");
  if (reason.empty()) reason = "unknown";
  reason = app::cut_code_points(blank_control_characters(reason), 80);

  double after = 0.0;
  if (const Json* seconds = member(report, "seconds"); seconds && seconds->is_number()) {
    // Limits the value to one day: 90000 becomes 86400 and -5 becomes 0. A number sent as text is
    // not accepted here and leaves 0.
    after = std::clamp(seconds->get<double>(), 0.0, 86400.0);
  }

  // Control characters other than white space (an escape, a NUL) are blanked
  // first so that they fold into the runs of white space.
  const std::string detail = app::cut_code_points(app::collapse_whitespace(blank_control_characters(
                                                      text_member(report, "detail").value_or(""))),
                                                  240);

  static constexpr std::string_view EXTRA_KEYS[] = {"phase",       "code",   "idle",           "rx",
                                                    "net_changed", "sender", "stopped_locally"};
  Json extra = Json::object();
  for (const auto key : EXTRA_KEYS) {
    // Copies follow the order of EXTRA_KEYS, whatever order the report used; other members are
    // dropped.
    if (const Json* value = member(report, key)) extra[std::string(key)] = *value;
  }

  // Detail and extra bring their own leading space, so an empty report ends in "reason=unknown
  // after=0.0s". The cut can end the extra JSON in the middle of a value, so it is for reading,
  // not for parsing.
  return fmt::format(
      "Client-reported previous disconnect: {} app={} reason={} after={:.1f}s{}{}", device,
      app_version, reason, after, detail.empty() ? std::string() : " detail=" + detail,
      extra.empty() ? std::string() : " " + app::cut_code_points(detail::compact_json(extra), 300));
}

Json build_auth_ok(const AuthOkMessage& ok) {
  Json j = Json::object();
  j["type"] = "auth_ok";
  j["protocol"] = PROTOCOL_VERSION;
  j["host"] = ok.host;
  j["host_version"] = ok.host_version;
  j["width"] = ok.width;
  j["height"] = ok.height;
  j["fps"] = ok.fps;
  j["video_codec"] = ok.video_codec;
  j["auth_mode"] = ok.auth_mode;
  j["server_proof"] = ok.server_proof;
  // The four update members appear together or not at all.
  if (ok.update) {
    j["update_version_code"] = ok.update->version_code;
    j["update_version_name"] = ok.update->version_name;
    j["update_size"] = ok.update->size;
    j["update_sha256"] = ok.update->sha256;
  }
  return j;
}

Json build_auth_error(std::string_view code, std::string_view message) {
  Json j = Json::object();
  j["type"] = "auth_error";
  j["code"] = code;
  j["message"] = message;
  return j;
}

// Reads success and error replies alike, so check `ok` first: after an auth_error without those
// members, auth_mode is still "pairing" and video_codec "jpeg". Any type other than exactly
// "auth_ok", or none, counts as a refusal.
AuthReply read_auth_reply(const Json& object) {
  AuthReply reply;
  reply.ok = text_member(object, "type").value_or("") == "auth_ok";
  reply.code = text_member(object, "code").value_or("");
  reply.message = text_member(object, "message").value_or("");
  reply.auth_mode = text_member(object, "auth_mode").value_or("pairing");
  reply.server_proof = utf8_lower(text_member(object, "server_proof").value_or(""));
  reply.video_codec = utf8_lower(text_member(object, "video_codec").value_or("jpeg"));
  reply.host = text_member(object, "host").value_or("");
  return reply;
}

}  // namespace tqr::protocol
