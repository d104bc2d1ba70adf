#include "protocol/session_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "protocol/handshake.h"
#include "protocol/json_payload.h"
#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "protocol/payload_json.h"

namespace tqr::protocol {

std::string video_mode_payload(const VideoMode& mode) {
  Json j = Json::object();
  j["codec"] = mode.codec;
  j["width"] = mode.width;
  j["height"] = mode.height;
  return detail::compact_json(j);
}

VideoMode read_video_mode(std::span<const unsigned char> payload) {
  // Hosts announce "no change" with an empty payload; it reads as an empty object.
  if (payload.empty()) return VideoMode{};
  const Json object =
      detail::payload_object(payload, MSG_VIDEO_MODE, "video mode must be an object");
  VideoMode mode;
  mode.codec = text_member(object, "codec").value_or("");
  mode.width = detail::integer_field(object, "width", 0, MSG_VIDEO_MODE, "video mode");
  mode.height = detail::integer_field(object, "height", 0, MSG_VIDEO_MODE, "video mode");
  return mode;
}

StatusReport status_report_for(std::uint64_t frames, std::uint64_t dropped, std::uint64_t bytes,
                               double seconds, std::uint64_t backlog) {
  const double span = std::max(seconds, 0.001);
  StatusReport report;
  report.fps = static_cast<double>(frames) / span;
  report.dropped = static_cast<std::int64_t>(dropped);
  report.bitrate_kbps = static_cast<std::int64_t>(static_cast<double>(bytes) * 8.0 / span / 1000.0);
  report.backlog = static_cast<std::int64_t>(backlog);
  return report;
}

std::string status_payload(const StatusReport& report) {
  // Written by hand rather than through the JSON writer, which would give the
  // rate all its digits: the rate always has exactly one decimal.
  return fmt::format(R"({{"fps":{:.1f},"dropped":{},"bitrate_kbps":{},"backlog":{}}})", report.fps,
                     report.dropped, report.bitrate_kbps, report.backlog);
}

StatusReport read_status(std::span<const unsigned char> payload) {
  const Json object = detail::payload_object(payload, MSG_STATUS, "status must be an object");
  StatusReport report;
  if (const auto it = object.find("fps"); it != object.end() && !it->is_null()) {
    if (!it->is_number()) {
      throw MessageError(MessageErrorKind::malformed_payload, MSG_STATUS,
                         "status member \"fps\" is not a number");
    }
    report.fps = it->get<double>();
  }
  report.dropped = detail::integer_field(object, "dropped", 0, MSG_STATUS, "status");
  report.bitrate_kbps = detail::integer_field(object, "bitrate_kbps", 0, MSG_STATUS, "status");
  report.backlog = detail::integer_field(object, "backlog", 0, MSG_STATUS, "status");
  return report;
}

std::string clipboard_text_payload(std::string_view text) {
  Json j = Json::object();
  j["text"] = text;
  return detail::compact_json(j);
}

ClipboardText read_clipboard_text(std::span<const unsigned char> payload) {
  Json object;
  try {
    object = detail::payload_json(payload);
  } catch (const JsonPayloadError& e) {
    if (e.kind() != JsonPayloadError::Kind::not_json) throw;
    throw MessageError(MessageErrorKind::malformed_payload, MSG_CLIPBOARD,
                       "clipboard payload is not JSON");
  }
  if (!object.is_object()) {
    throw MessageError(MessageErrorKind::malformed_payload, MSG_CLIPBOARD,
                       "clipboard payload must be an object");
  }
  return ClipboardText{detail::loose_text(object, "text").value_or("")};
}

std::array<unsigned char, PING_PAYLOAD_BYTES> ping_payload(double seconds) {
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  std::array<unsigned char, PING_PAYLOAD_BYTES> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(bits >> (8 * (out.size() - 1 - i)));
  }
  return out;
}

std::optional<double> ping_seconds(std::span<const unsigned char> payload) {
  if (payload.size() != PING_PAYLOAD_BYTES) return std::nullopt;
  std::uint64_t bits = 0;
  for (const unsigned char byte : payload) bits = (bits << 8) | byte;
  return std::bit_cast<double>(bits);
}

}  // namespace tqr::protocol
