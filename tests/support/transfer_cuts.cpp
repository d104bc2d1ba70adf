/*
 * Builds the exact byte stream of a file transfer and stops it at a chosen point. All frames are
 * made first, then the ones before the cut are joined, with a fragment of the next when the cut
 * falls inside a frame. Nothing is sent here; the caller writes the result and drops the
 * connection.
 */
#include "support/transfer_cuts.h"

#include <openssl/evp.h>

#include <vector>

#include "app/secure_random.h"
#include "protocol/file_transfer.h"
#include "protocol/messages.h"

namespace tqr::test {

const char* cut_name(TransferCut cut) {
  switch (cut) {
    case TransferCut::before_meta:
      return "before META";
    case TransferCut::inside_meta:
      return "inside META";
    case TransferCut::after_meta:
      return "after META";
    case TransferCut::inside_chunk:
      return "inside a chunk";
    case TransferCut::between_chunks:
      return "between chunks";
    case TransferCut::before_complete:
      return "before COMPLETE";
    case TransferCut::inside_complete:
      return "inside COMPLETE";
    case TransferCut::after_complete:
      return "after COMPLETE";
  }
  return "?";
}

bool cut_leaves_partial(TransferCut cut) {
  // Before a whole META the receiver knows of no file, and after COMPLETE it has everything, so
  // neither end leaves a partial.
  return cut != TransferCut::before_meta && cut != TransferCut::inside_meta &&
         cut != TransferCut::after_complete;
}

std::string frame_bytes(std::uint8_t type, const std::string& payload) {
  std::string frame(5, '\0');
  frame[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Shifts by 24, 16, 8 and 0, so the highest byte goes first.
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return frame + payload;
}

std::string sha256_hex_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return app::to_hex_lower(digest, length);
}

std::string transfer_until_cut(const std::string& name, const std::string& content, TransferCut cut,
                               std::uint32_t pick) {
  // One id for the whole transfer: META and COMPLETE must both carry it.
  const std::string id = app::random_hex_id();
  const std::string meta =
      frame_bytes(protocol::MSG_FILE_META,
                  protocol::file_meta_payload(id, name, content.size(), sha256_hex_of(content)));
  const std::string complete =
      frame_bytes(protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload(id));
  std::vector<std::string> chunks;
  // The last chunk holds what remains and may be shorter; empty content gives no chunks.
  for (std::size_t at = 0; at < content.size(); at += protocol::FILE_CHUNK_BYTES) {
    chunks.push_back(
        frame_bytes(protocol::MSG_FILE_CHUNK, content.substr(at, protocol::FILE_CHUNK_BYTES)));
  }
  auto part = [pick](const std::string& frame) {
    // Keeps 1 to size - 1 bytes, so the fragment is neither empty nor whole. A 45-byte frame with
    // pick 50 gives 1 + 50 % 44 = 7 bytes.
    return frame.substr(0, 1 + pick % (frame.size() - 1));
  };
  // At most one less than the number of chunks, so chunks[whole] exists and some content is always
  // missing. Three chunks and pick 5 give 2: two whole chunks, then part of the third for
  // inside_chunk.
  const std::size_t whole = chunks.empty() ? 0 : pick % chunks.size();
  std::string out;
  switch (cut) {
    case TransferCut::before_meta:
      break;
    case TransferCut::inside_meta:
      out = part(meta);
      break;
    case TransferCut::after_meta:
      out = meta;
      break;
    case TransferCut::inside_chunk:
    case TransferCut::between_chunks:
      out = meta;
      for (std::size_t i = 0; i < whole; ++i) out += chunks[i];
      if (cut == TransferCut::inside_chunk) out += part(chunks[whole]);
      break;
    case TransferCut::before_complete:
    case TransferCut::inside_complete:
    case TransferCut::after_complete:
      out = meta;
      for (const auto& chunk : chunks) out += chunk;
      if (cut == TransferCut::inside_complete) out += part(complete);
      if (cut == TransferCut::after_complete) out += complete;
      break;
  }
  return out;
}

}  // namespace tqr::test
