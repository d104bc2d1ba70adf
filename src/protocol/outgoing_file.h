#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Sending a file is the same at both ends (the host sends to its clients, the
// viewer to its host): the file is resolved and checked once, hashed once, and
// described to each receiver by MSG_FILE_META.
namespace tqr::protocol {

// A file resolved, checked and hashed once for every receiver.
struct OutgoingFile {
  std::filesystem::path path;  // fully resolved
  std::string name;            // the file name without folders, UTF-8
  std::uint64_t size = 0;
  std::string sha256;  // filled by the sender, 64 lower-case hex digits
};

// Resolves the path, following links (a missing file is the file system's
// not-found error), and checks it: std::runtime_error "select a regular file"
// for anything else than a regular file, "file exceeds the 2 GiB safety limit"
// above MAX_FILE_BYTES. Blocking (no hashing).
OutgoingFile resolve_outgoing_file(const std::filesystem::path& path);

}  // namespace tqr::protocol
