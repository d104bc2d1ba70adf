#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The payloads of a session's small messages: the video mode a host announces,
// its stream report, clipboard text and the ping time stamp. MSG_KEEPALIVE
// carries nothing (a receiver ignores whatever it holds); MSG_CLIPBOARD_IMAGE
// is the PNG file itself, and MSG_FRAME / MSG_H264_FRAME the picture itself.
namespace tqr::protocol {

// MSG_VIDEO_MODE (host -> client): the codec the frames that follow use.
struct VideoMode {
  std::string codec;  // "jpeg" or "h264", as sent
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const VideoMode&, const VideoMode&) = default;
};

// {"codec":...,"width":...,"height":...}, compact and pure ASCII.
std::string video_mode_payload(const VideoMode& mode);
// An empty payload reads as an empty object (no codec, no size: it changes
// nothing). Throws MessageError(malformed_payload) for a payload that is no object or
// whose "width" or "height" is no integer (absent ones read as 0), JsonPayloadError for bytes that
// are not UTF-8 JSON.
VideoMode read_video_mode(std::span<const unsigned char> payload);

// MSG_STATUS (host -> client with the "stats" feature): one report interval.
struct StatusReport {
  double fps = 0;  // written rounded to one decimal, always with that decimal
  std::int64_t dropped = 0;
  std::int64_t bitrate_kbps = 0;
  std::int64_t backlog = 0;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// The report of an interval of `seconds` (at least 0.001 counts) in which
// `frames` frames and `bytes` bytes of video were sent and `dropped` frames
// dropped, with `backlog` bytes queued at its end. The bit rate is cut toward
// zero.
StatusReport status_report_for(std::uint64_t frames, std::uint64_t dropped, std::uint64_t bytes,
                               double seconds, std::uint64_t backlog);
// {"fps":12.5,"dropped":0,"bitrate_kbps":4000,"backlog":0}
std::string status_payload(const StatusReport& report);
// Absent members read as 0. Throws MessageError(malformed_payload) for a
// payload that is no object, an "fps" that is no number or another member that
// is no integer, JsonPayloadError for bytes that are not UTF-8 JSON.
StatusReport read_status(std::span<const unsigned char> payload);

// MSG_CLIPBOARD (both ways). Only the framing: how much of a text is sent and
// applied is the clipboard's rule (desktop/clipboard.h).
struct ClipboardText {
  std::string text;
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

// {"text":...}, compact and pure ASCII (every other character as \u escapes of
// its UTF-16 units); bytes that are not UTF-8 are written as U+FFFD.
std::string clipboard_text_payload(std::string_view text);
// `text` as text: absent or null is "", a value of another type its compact
// JSON form. Throws MessageError(malformed_payload, MSG_CLIPBOARD) "clipboard
// payload is not JSON" or "clipboard payload must be an object".
ClipboardText read_clipboard_text(std::span<const unsigned char> payload);

// MSG_PING: opaque to the host, which echoes it byte for byte. The viewer sends
// its monotonic clock reading in seconds as a big-endian IEEE 754 double.
inline constexpr std::size_t PING_PAYLOAD_BYTES = 8;
std::array<unsigned char, PING_PAYLOAD_BYTES> ping_payload(double seconds);
// The time stamp of an echoed ping; nullopt unless the payload is 8 bytes.
std::optional<double> ping_seconds(std::span<const unsigned char> payload);

}  // namespace tqr::protocol
