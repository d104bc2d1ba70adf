#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The device-media messages: a host asks a client for a camera snapshot or a
// microphone clip (MSG_DEVICE_REQUEST), the client reports its progress
// (MSG_DEVICE_STATUS) and finally sends the media (MSG_DEVICE_DATA). What the
// host does with them (its request table, the media files) lives in host/.
namespace tqr::protocol {

// The requested length of a recording is clamped to this range when sent.
inline constexpr std::int64_t MIN_DEVICE_DURATION_MS = 1000;
inline constexpr std::int64_t MAX_DEVICE_DURATION_MS = 10000;

// A device media message that cannot be read ("device media header is
// incomplete", ...). Ends the client's connection.
class DeviceMediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeviceRequest {
  std::string id;      // 32 lower-case hex digits
  std::string action;  // "camera_snapshot" or "microphone_clip"
  std::int64_t duration_ms = 5000;
  std::string host;  // the host computer's name
  friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};

// {"id":...,"action":...,"duration_ms":...,"host":...}, compact and pure
// ASCII, the length clamped to MIN_DEVICE_DURATION_MS..MAX_DEVICE_DURATION_MS.
std::string device_request_payload(const DeviceRequest& request);
// Members as text (absent ones ""), "duration_ms" as sent (absent: 0).
// Throws MessageError(malformed_payload) for a payload that is no object or a
// "duration_ms" that is no integer, JsonPayloadError for bytes that are
// not UTF-8 JSON.
DeviceRequest read_device_request(std::span<const unsigned char> payload);

struct DeviceStatus {
  std::string id;
  std::string state;    // "prompted", "capturing", "recording", "denied", "error", "complete"
  std::string message;  // "" when the client sent none
  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// {"id":...,"state":...[,"message":...]}, the message only when not empty.
std::string device_status_payload(const DeviceStatus& status);
// Members as text, absent ones "". Whether the id and the state make sense is
// the request table's judgement. Throws MessageError(malformed_payload,
// MSG_DEVICE_STATUS, "device status must be an object"), JsonPayloadError
// for bytes that are not UTF-8 JSON.
DeviceStatus read_device_status(std::span<const unsigned char> payload);

struct DeviceData {
  std::string id;
  std::string action;
  std::string mime;                      // as sent; compared without regard to case
  std::span<const unsigned char> media;  // reading: a view into the payload
  friend bool operator==(const DeviceData& a, const DeviceData& b) {
    return a.id == b.id && a.action == b.action && a.mime == b.mime &&
           std::equal(a.media.begin(), a.media.end(), b.media.begin(), b.media.end());
  }
};

// The 4-byte big-endian length of the metadata, the metadata
// {"id":...,"action":...,"mime":...} (compact, pure ASCII) and the media.
std::vector<unsigned char> device_data_payload(const DeviceData& data);
// Checks in this order, each failing with DeviceMediaError: fewer than 4 bytes
// ("device media header is incomplete"); a metadata length below 2 or above
// MAX_CONTROL_PAYLOAD ("invalid device media metadata size"); fewer bytes than
// it announces ("device media metadata is incomplete"); metadata that is JSON
// but no object ("device media metadata must be an object"; metadata that is
// not JSON, or nests too deeply, with the JSON reader's text); no media or more than
// MAX_DEVICE_MEDIA_BYTES ("invalid device media size"). Metadata members are
// read as text, absent ones "".
DeviceData read_device_data(std::span<const unsigned char> payload);

}  // namespace tqr::protocol
