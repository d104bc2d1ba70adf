#include "protocol/device_messages.h"

#include <algorithm>

#include "protocol/handshake.h"
#include "protocol/json_payload.h"
#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "protocol/payload_json.h"

namespace tqr::protocol {

namespace {

constexpr std::size_t METADATA_LENGTH_BYTES = 4;
constexpr std::uint32_t MIN_METADATA_BYTES = 2;  // "{}"

std::string text_of(const Json& object, std::string_view key) {
  return text_member(object, key).value_or("");
}

}  // namespace

std::string device_request_payload(const DeviceRequest& request) {
  Json j = Json::object();
  j["id"] = request.id;
  j["action"] = request.action;
  j["duration_ms"] =
      std::clamp(request.duration_ms, MIN_DEVICE_DURATION_MS, MAX_DEVICE_DURATION_MS);
  j["host"] = request.host;
  return detail::compact_json(j);
}

DeviceRequest read_device_request(std::span<const unsigned char> payload) {
  const Json object =
      detail::payload_object(payload, MSG_DEVICE_REQUEST, "device request must be an object");
  DeviceRequest request;
  request.id = text_of(object, "id");
  request.action = text_of(object, "action");
  request.duration_ms =
      detail::integer_field(object, "duration_ms", 0, MSG_DEVICE_REQUEST, "device request");
  request.host = text_of(object, "host");
  return request;
}

std::string device_status_payload(const DeviceStatus& status) {
  Json j = Json::object();
  j["id"] = status.id;
  j["state"] = status.state;
  if (!status.message.empty()) j["message"] = status.message;
  return detail::compact_json(j);
}

DeviceStatus read_device_status(std::span<const unsigned char> payload) {
  const Json object =
      detail::payload_object(payload, MSG_DEVICE_STATUS, "device status must be an object");
  return DeviceStatus{text_of(object, "id"), text_of(object, "state"), text_of(object, "message")};
}

std::vector<unsigned char> device_data_payload(const DeviceData& data) {
  Json metadata = Json::object();
  metadata["id"] = data.id;
  metadata["action"] = data.action;
  metadata["mime"] = data.mime;
  const std::string text = detail::compact_json(metadata);
  const auto length = static_cast<std::uint32_t>(text.size());
  std::vector<unsigned char> out{
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  out.reserve(METADATA_LENGTH_BYTES + text.size() + data.media.size());
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), data.media.begin(), data.media.end());
  return out;
}

DeviceData read_device_data(std::span<const unsigned char> payload) {
  if (payload.size() < METADATA_LENGTH_BYTES) {
    throw DeviceMediaError("device media header is incomplete");
  }
  const std::uint32_t length = (std::uint32_t{payload[0]} << 24) |
                               (std::uint32_t{payload[1]} << 16) |
                               (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  if (length < MIN_METADATA_BYTES || length > MAX_CONTROL_PAYLOAD) {
    throw DeviceMediaError("invalid device media metadata size");
  }
  if (payload.size() < METADATA_LENGTH_BYTES + std::size_t{length}) {
    throw DeviceMediaError("device media metadata is incomplete");
  }
  Json metadata;
  try {
    metadata = detail::payload_json(payload.subspan(METADATA_LENGTH_BYTES, length));
  } catch (const JsonPayloadError& e) {
    // Everything wrong with this message is a device media error, the parser's text included.
    throw DeviceMediaError(e.what());
  }
  if (!metadata.is_object()) throw DeviceMediaError("device media metadata must be an object");
  DeviceData data;
  data.media = payload.subspan(METADATA_LENGTH_BYTES + length);
  if (data.media.empty() || data.media.size() > MAX_DEVICE_MEDIA_BYTES) {
    throw DeviceMediaError("invalid device media size");
  }
  data.id = text_of(metadata, "id");
  data.action = text_of(metadata, "action");
  data.mime = text_of(metadata, "mime");
  return data;
}

}  // namespace tqr::protocol
