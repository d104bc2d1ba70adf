#pragma once

#include <cstdint>
#include <string>

// A file transfer cut short as a sender that dies would leave it: the bytes
// of its MSG_FILE_META, chunks and MSG_FILE_COMPLETE frames up to a point of
// the sender's death, for a test to write and then drop the connection. The
// host's tests (a dying client) and the viewer's (a dying host) share it.
namespace tqr::test {

enum class TransferCut {
  before_meta,      // nothing of the file sent
  inside_meta,      // part of the MSG_FILE_META frame
  after_meta,       // before the first chunk
  inside_chunk,     // part of a chunk's frame
  between_chunks,   // after a whole chunk, more to come
  before_complete,  // every chunk sent, no MSG_FILE_COMPLETE
  inside_complete,  // part of the MSG_FILE_COMPLETE frame
  after_complete,   // all sent: dies while the receiver checks and saves
};
inline constexpr int TRANSFER_CUTS = 8;

const char* cut_name(TransferCut cut);
// Whether a receiver holds a partial file at this cut (for a file of any size).
bool cut_leaves_partial(TransferCut cut);

// One frame: type, 4-byte big-endian length, payload.
std::string frame_bytes(std::uint8_t type, const std::string& payload);

// SHA-256 of `bytes`, 64 lower-case hex digits.
std::string sha256_hex_of(const std::string& bytes);

// Everything a sender of `content` under `name` writes before it dies at
// `cut`. `pick` chooses where inside a frame, or after how many whole chunks
// (inside_chunk and between_chunks need a non-empty file).
std::string transfer_until_cut(const std::string& name, const std::string& content, TransferCut cut,
                               std::uint32_t pick);

}  // namespace tqr::test
