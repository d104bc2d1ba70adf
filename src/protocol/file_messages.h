#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/file_transfer.h"

// Reading the file message payloads. Their builders are file_meta_payload,
// file_complete_payload and file_status_payload (protocol/file_transfer.h);
// MSG_FILE_CHUNK is the file's bytes themselves.
namespace tqr::protocol {

// MSG_FILE_META, checked as read_file_meta does. Throws JsonPayloadError
// for bytes that are not UTF-8 JSON, MessageError(malformed_payload,
// MSG_FILE_META, "file metadata must be an object") for other JSON, then what
// read_file_meta throws.
FileMeta read_file_meta(std::span<const unsigned char> payload);

// MSG_FILE_COMPLETE: the id of the transfer that ends ("" when absent).
struct FileComplete {
  std::string id;
  friend bool operator==(const FileComplete&, const FileComplete&) = default;
};

// Throws JsonPayloadError for bytes that are not UTF-8 JSON,
// MessageError(malformed_payload, MSG_FILE_COMPLETE, "file completion must be
// an object") for other JSON.
FileComplete read_file_complete(std::span<const unsigned char> payload);

// MSG_FILE_STATUS (host -> the client sending a file).
struct FileStatus {
  std::string id;
  std::string state;  // "accepted" or "complete"
  std::string message;
  std::uint64_t received = 0;
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// Members as text (absent ones ""), "received" a byte count (absent: 0).
// Throws MessageError(malformed_payload, MSG_FILE_STATUS) for a payload that is
// no object or a "received" that is no count of bytes, JsonPayloadError
// for bytes that are not UTF-8 JSON.
FileStatus read_file_status(std::span<const unsigned char> payload);

}  // namespace tqr::protocol
