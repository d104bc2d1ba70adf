/*
 * Gives transfer tests their content, the sending side of a transfer, and a view of what arrived.
 * pattern_bytes makes the content, send_file_from_client announces it with its digest and pushes
 * it out, and folder_listing shows what a folder then holds. The sender reads no replies, so the
 * caller collects the status messages.
 */
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/secure_random.h"
#include "protocol/file_transfer.h"
#include "protocol/messages.h"
#include "support/test_client.h"

namespace tqr::test {

inline std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return app::to_hex_lower(digest, length);
}

// Bytes that differ from chunk to chunk, so a lost or repeated chunk shows.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  // The same seed gives the same bytes on each run. The top byte is used because the lowest byte
  // of this generator repeats every 256 steps, which would make all 256 KiB chunks alike.
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Sends a whole file as a client does: metadata, chunks of 256 KiB, completion.
inline std::string send_file_from_client(TestClient& client, const std::string& name,
                                         const std::string& content) {
  const std::string id = app::random_hex_id();
  client.send_message(protocol::MSG_FILE_META,
                      protocol::file_meta_payload(id, name, content.size(), sha256_of(content)));
  // Empty content sends no chunk, just metadata and completion.
  for (std::size_t at = 0; at < content.size(); at += protocol::FILE_CHUNK_BYTES) {
    client.send_message(protocol::MSG_FILE_CHUNK, content.substr(at, protocol::FILE_CHUNK_BYTES));
  }
  client.send_message(protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload(id));
  return id;
}

inline std::vector<std::filesystem::path> folder_listing(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    out.push_back(entry.path().filename());
  }
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tqr::test
