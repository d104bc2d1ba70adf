#pragma once

#include <cstdint>
#include <span>

#include "protocol/device_messages.h"
#include "protocol/file_messages.h"
#include "protocol/frame.h"
#include "protocol/input_event.h"
#include "protocol/message_error.h"
#include "protocol/session_messages.h"

// Handing received messages to the code that owns them. Each end has a handler
// interface with one member per message type it accepts, and one dispatch()
// that judges a message (type and length against the receiver's table, the
// order of file messages), decodes its payload with the typed readers and calls
// that member. Everything a receiver refuses, it refuses here, with a
// MessageError that says why (or the reader's own error for a payload that
// cannot be read).
//
// `Result` is what the members return and dispatch() passes on: void for a
// receiver that acts at once, an awaitable for one whose members are
// coroutines. Decoded messages are handed over by value, so a coroutine member
// owns its message however late it runs; spans are views into the Message's
// payload and stay valid as long as the Message does.
namespace tqr::protocol {

// What a host receives from a client.
template <typename Result = void>
class HostMessageHandler {
 public:
  virtual ~HostMessageHandler() = default;

  // Whether a file is being received. A receiver holds one incoming file at a
  // time: MSG_FILE_META while one is, and MSG_FILE_CHUNK or MSG_FILE_COMPLETE
  // while none is, are refused before their payload is read.
  virtual bool receiving_file() const = 0;

  virtual Result on_input(InputEvent event) = 0;
  virtual Result on_clipboard_text(ClipboardText text) = 0;
  virtual Result on_clipboard_image(std::span<const unsigned char> png) = 0;
  // The payload to echo byte for byte.
  virtual Result on_ping(std::span<const unsigned char> payload) = 0;
  virtual Result on_keepalive() = 0;
  virtual Result on_file_meta(FileMeta meta) = 0;
  virtual Result on_file_chunk(std::span<const unsigned char> chunk) = 0;
  virtual Result on_file_complete(FileComplete complete) = 0;
  virtual Result on_device_status(DeviceStatus status) = 0;
  virtual Result on_device_data(DeviceData data) = 0;
};

// What a viewer receives from a host.
template <typename Result = void>
class ViewerMessageHandler {
 public:
  virtual ~ViewerMessageHandler() = default;

  // As HostMessageHandler::receiving_file.
  virtual bool receiving_file() const = 0;

  virtual Result on_frame(std::span<const unsigned char> jpeg) = 0;
  virtual Result on_h264_frame(std::span<const unsigned char> access_unit) = 0;
  virtual Result on_video_mode(VideoMode mode) = 0;
  virtual Result on_clipboard_text(ClipboardText text) = 0;
  virtual Result on_clipboard_image(std::span<const unsigned char> png) = 0;
  // The echo of one of the viewer's pings (ping_seconds reads it).
  virtual Result on_ping(std::span<const unsigned char> payload) = 0;
  virtual Result on_status(StatusReport report) = 0;
  virtual Result on_file_meta(FileMeta meta) = 0;
  virtual Result on_file_chunk(std::span<const unsigned char> chunk) = 0;
  virtual Result on_file_complete(FileComplete complete) = 0;
  virtual Result on_file_status(FileStatus status) = 0;
  virtual Result on_keepalive() = 0;
};

namespace detail {

// Throws MessageError when `receiver` refuses the message before reading its
// payload: its type, its length (accept_header), or a file message out of order.
void accept_message(Receiver receiver, const Message& message, bool receiving_file);

// One decoding for both ends: a type reaches the member of that name where the
// handler has one. The receiver's limit table has already refused every type
// its handler lacks; the throw at the end only guards the two from drifting apart.
template <typename Handler>
auto dispatch_to(Receiver receiver, const Message& message, Handler& handler)
    -> decltype(handler.on_keepalive()) {
  accept_message(receiver, message, handler.receiving_file());
  const std::span<const unsigned char> payload(message.payload);
  switch (message.type) {
    case MSG_FRAME:
      if constexpr (requires { handler.on_frame(payload); }) return handler.on_frame(payload);
      break;
    case MSG_H264_FRAME:
      if constexpr (requires { handler.on_h264_frame(payload); }) {
        return handler.on_h264_frame(payload);
      }
      break;
    case MSG_VIDEO_MODE:
      if constexpr (requires { handler.on_video_mode(VideoMode{}); }) {
        return handler.on_video_mode(read_video_mode(payload));
      }
      break;
    case MSG_CLIPBOARD:
      return handler.on_clipboard_text(read_clipboard_text(payload));
    case MSG_CLIPBOARD_IMAGE:
      return handler.on_clipboard_image(payload);
    case MSG_PING:
      return handler.on_ping(payload);
    case MSG_INPUT:
      if constexpr (requires { handler.on_input(InputEvent{}); }) {
        return handler.on_input(read_input_event(payload));
      }
      break;
    case MSG_STATUS:
      if constexpr (requires { handler.on_status(StatusReport{}); }) {
        return handler.on_status(read_status(payload));
      }
      break;
    case MSG_FILE_META:
      return handler.on_file_meta(read_file_meta(payload));
    case MSG_FILE_CHUNK:
      return handler.on_file_chunk(payload);
    case MSG_FILE_COMPLETE:
      return handler.on_file_complete(read_file_complete(payload));
    case MSG_FILE_STATUS:
      if constexpr (requires { handler.on_file_status(FileStatus{}); }) {
        return handler.on_file_status(read_file_status(payload));
      }
      break;
    case MSG_DEVICE_STATUS:
      if constexpr (requires { handler.on_device_status(DeviceStatus{}); }) {
        return handler.on_device_status(read_device_status(payload));
      }
      break;
    case MSG_DEVICE_DATA:
      if constexpr (requires { handler.on_device_data(DeviceData{}); }) {
        return handler.on_device_data(read_device_data(payload));
      }
      break;
    case MSG_KEEPALIVE:
      return handler.on_keepalive();
    default:
      break;
  }
  throw MessageError::refused(receiver, MessageErrorKind::unexpected_type, message.type);
}

}  // namespace detail

// Judges, decodes and hands over one message a host received. Throws
// MessageError for a refused message (the host's texts: "unexpected client
// message", "client payload too large", "another incoming file is still
// active", ...) and the readers' errors for a payload that cannot be read; the
// handler is not called then.
template <typename Result>
Result dispatch(const Message& message, HostMessageHandler<Result>& handler) {
  return detail::dispatch_to(Receiver::host, message, handler);
}

// The same for a message a viewer received, with the viewer's texts ("Invalid
// incoming file metadata", "Unexpected incoming file chunk", ...).
template <typename Result>
Result dispatch(const Message& message, ViewerMessageHandler<Result>& handler) {
  return detail::dispatch_to(Receiver::viewer, message, handler);
}

}  // namespace tqr::protocol
