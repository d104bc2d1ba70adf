#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Message types and size limits of the framed part of a connection. Shared by
// the host (which receives what clients send) and the viewer (which receives
// what hosts send); every number here is part of the wire format.
namespace tqr::protocol {

inline constexpr int PROTOCOL_VERSION = 1;

inline constexpr std::uint8_t MSG_FRAME = 1;
inline constexpr std::uint8_t MSG_H264_FRAME = 2;
inline constexpr std::uint8_t MSG_VIDEO_MODE = 3;
inline constexpr std::uint8_t MSG_CLIPBOARD = 4;
inline constexpr std::uint8_t MSG_CLIPBOARD_IMAGE = 5;
inline constexpr std::uint8_t MSG_PING = 6;
inline constexpr std::uint8_t MSG_INPUT = 16;
inline constexpr std::uint8_t MSG_STATUS = 32;
inline constexpr std::uint8_t MSG_UPDATE_APK = 48;
inline constexpr std::uint8_t MSG_FILE_META = 64;
inline constexpr std::uint8_t MSG_FILE_CHUNK = 65;
inline constexpr std::uint8_t MSG_FILE_COMPLETE = 66;
inline constexpr std::uint8_t MSG_FILE_STATUS = 67;
inline constexpr std::uint8_t MSG_DEVICE_REQUEST = 80;
inline constexpr std::uint8_t MSG_DEVICE_STATUS = 81;
inline constexpr std::uint8_t MSG_DEVICE_DATA = 82;
inline constexpr std::uint8_t MSG_KEEPALIVE = 127;

// Handshake lines (LF included) and every small JSON message.
inline constexpr std::uint32_t MAX_CONTROL_PAYLOAD = 8192;
inline constexpr std::uint32_t FILE_CHUNK_BYTES = 262144;
inline constexpr std::uint32_t MAX_CLIPBOARD_PAYLOAD = 65536;
inline constexpr std::uint32_t MAX_CLIPBOARD_IMAGE = 12582912;
inline constexpr std::uint32_t MAX_DEVICE_MEDIA_BYTES = 16777216;
// A device media message carries a 4-byte metadata length, up to 8192 bytes of
// metadata and the media itself.
inline constexpr std::uint32_t MAX_DEVICE_DATA_PAYLOAD = MAX_DEVICE_MEDIA_BYTES + 8192 + 4;
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 32000000;  // decimal, not 32 MiB
inline constexpr std::uint32_t MAX_H264_FRAME_PAYLOAD = 8388608;

// The end of a connection that reads the message. The headset app receives the
// same types as the viewer plus `MSG_UPDATE_APK` and `MSG_DEVICE_REQUEST`; this
// program has no headset side, so only its two receivers are listed.
enum class Receiver { host, viewer };

struct MessageTypeInfo {
  std::uint8_t type;
  std::string_view name;
  // Largest payload the receiver accepts; nullopt: the type is not accepted there.
  std::optional<std::uint32_t> host_limit;
  std::optional<std::uint32_t> viewer_limit;
};

inline constexpr std::array<MessageTypeInfo, 17> MESSAGE_TYPES{{
    {MSG_FRAME, "MSG_FRAME", std::nullopt, MAX_FRAME_PAYLOAD},
    {MSG_H264_FRAME, "MSG_H264_FRAME", std::nullopt, MAX_H264_FRAME_PAYLOAD},
    {MSG_VIDEO_MODE, "MSG_VIDEO_MODE", std::nullopt, MAX_CONTROL_PAYLOAD},
    {MSG_CLIPBOARD, "MSG_CLIPBOARD", MAX_CLIPBOARD_PAYLOAD, MAX_CLIPBOARD_PAYLOAD},
    {MSG_CLIPBOARD_IMAGE, "MSG_CLIPBOARD_IMAGE", MAX_CLIPBOARD_IMAGE, MAX_CLIPBOARD_IMAGE},
    {MSG_PING, "MSG_PING", MAX_CONTROL_PAYLOAD, MAX_CONTROL_PAYLOAD},
    {MSG_INPUT, "MSG_INPUT", MAX_CONTROL_PAYLOAD, std::nullopt},
    {MSG_STATUS, "MSG_STATUS", std::nullopt, MAX_CONTROL_PAYLOAD},
    // The viewer announces version code 999999 and is never offered an update.
    {MSG_UPDATE_APK, "MSG_UPDATE_APK", std::nullopt, std::nullopt},
    {MSG_FILE_META, "MSG_FILE_META", MAX_CONTROL_PAYLOAD, MAX_CONTROL_PAYLOAD},
    {MSG_FILE_CHUNK, "MSG_FILE_CHUNK", FILE_CHUNK_BYTES, FILE_CHUNK_BYTES},
    {MSG_FILE_COMPLETE, "MSG_FILE_COMPLETE", MAX_CONTROL_PAYLOAD, MAX_CONTROL_PAYLOAD},
    {MSG_FILE_STATUS, "MSG_FILE_STATUS", std::nullopt, MAX_CONTROL_PAYLOAD},
    // The viewer does not offer device media, so no host sends it a request.
    {MSG_DEVICE_REQUEST, "MSG_DEVICE_REQUEST", std::nullopt, std::nullopt},
    {MSG_DEVICE_STATUS, "MSG_DEVICE_STATUS", MAX_CONTROL_PAYLOAD, std::nullopt},
    {MSG_DEVICE_DATA, "MSG_DEVICE_DATA", MAX_DEVICE_DATA_PAYLOAD, std::nullopt},
    {MSG_KEEPALIVE, "MSG_KEEPALIVE", MAX_CONTROL_PAYLOAD, MAX_CONTROL_PAYLOAD},
}};

// The entry of a listed type; nullptr for a number that is not a message type.
const MessageTypeInfo* message_type_info(std::uint8_t type);

// "MSG_FRAME" and so on; empty for a number that is not a message type.
std::string_view message_type_name(std::uint8_t type);

// Largest payload `receiver` accepts for `type`; nullopt when the receiver does
// not accept the type at all (including numbers that are not message types).
std::optional<std::uint32_t> payload_limit(Receiver receiver, std::uint8_t type);

}  // namespace tqr::protocol
