#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file_ops.h"

// Receiving files and the file message payloads, shared by the host (files from
// its clients) and the viewer (files from a host): both ends apply the same
// checks, write a hidden partial file beside the destination and never leave
// anything partial behind.
namespace tqr::protocol {

namespace detail {
class Sha256;
}

using Json = nlohmann::ordered_json;

// A file of exactly this size is still allowed.
inline constexpr std::uint64_t MAX_FILE_BYTES = 2147483648ULL;
inline constexpr std::size_t FILE_HASH_READ_BYTES = 1048576;

// A refused transfer ("invalid incoming file name", "incoming file is
// incomplete", ...). Ends the connection (host) or the run (viewer).
class FileTransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Downloads/"Tarvok Remote Incoming" in the user's home folder (not created here).
std::filesystem::path incoming_files_dir();

// What a receiver adds to a received name: the partial file's "." in front and
// ".<32-digit transfer id>.part" behind, and " (9999)" when the name is taken.
// A received name is kept short enough that all of it still fits the file
// system's limit (MAX_FILE_NAME_UNITS).
inline constexpr std::size_t INCOMING_NAME_RESERVE = 1 + 1 + 32 + 5 + 7;
inline constexpr std::size_t MAX_INCOMING_NAME_UNITS =
    platform::MAX_FILE_NAME_UNITS - INCOMING_NAME_RESERVE;

// A file name that opens nothing but a new file of that name in the folder it is
// joined to: the last component only (no drive or share), trimmed, no trailing
// dots or blanks, characters Windows forbids in names replaced by "_", Windows
// device names prefixed with "_", at most 180 characters and at most
// MAX_INCOMING_NAME_UNITS as the file system counts (`units`, the system's own
// unless given): a longer name loses characters at the end of its stem and
// keeps its suffix (".txt"). Throws FileTransferError("invalid incoming file
// name").
std::string safe_incoming_name(std::string_view name,
                               platform::FileNameUnits units = platform::file_name_units());

// `name` in `folder` when nothing of that name exists there, else the first free
// "stem (n)suffix" for n = 1..9999. Throws FileTransferError("too many files
// with the same name").
std::filesystem::path available_destination(const std::filesystem::path& folder,
                                            std::string_view name);

// SHA-256 of a file's bytes, 64 lower-case hex digits; reads 1 MiB at a time.
// Throws std::filesystem::filesystem_error when the file cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// SHA-256 of exactly the first `size` bytes of a file (what a sender declares
// in its MSG_FILE_META, however the file grows meanwhile), 1 MiB at a time,
// calling `step` (if given) before each read: nullopt as soon as it returns
// false, so a stop never waits for a whole large file. Throws FileTransferError
// ("<name> changed while it was being sent") when the file holds fewer bytes,
// std::filesystem::filesystem_error when it cannot be read.
std::optional<std::string> file_prefix_sha256(const std::filesystem::path& path, std::uint64_t size,
                                              const std::function<bool()>& step = {});
// The error above, for a sender that finds the file shorter while sending it.
FileTransferError file_changed_error(const std::filesystem::path& path);

// Payloads. Compact, pure-ASCII JSON.
std::string file_meta_payload(const std::string& id, const std::string& name, std::uint64_t size,
                              const std::string& sha256);
std::string file_complete_payload(const std::string& id);
std::string file_status_payload(const std::string& id, const std::string& state,
                                std::string_view message, std::uint64_t received);
// A MSG_FILE_META description, checked: what a receiver starts from.
struct FileMeta {
  std::string id;    // 32 lower-case hex digits
  std::string name;  // read: the safe name (safe_incoming_name)
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits; read: lower-cased
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// Checks a MSG_FILE_META object in this order, each failing with
// FileTransferError: "id" ("invalid file transfer id"), "size" (-1 when absent;
// a value that is no integer throws HandshakeError(bad_integer); "incoming file
// exceeds the 2 GiB safety limit"), "sha256" ("invalid incoming file
// checksum"), then the safe name.
FileMeta read_file_meta(const Json& metadata);

// One file being received. Construction validates the metadata and creates the
// partial file; write() appends; finish() checks and moves it into place;
// abort() (and the destructor) delete whatever is partial. Not thread-safe; one
// owner at a time, which may hand it to a worker thread for each call.
class IncomingFile {
 public:
  // `metadata` is the MSG_FILE_META object; `folder` the incoming folder
  // (created with any missing parents).
  IncomingFile(const Json& metadata, const std::filesystem::path& folder);
  // The same from metadata read_file_meta has checked.
  IncomingFile(const FileMeta& metadata, const std::filesystem::path& folder);
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  // Throws FileTransferError("incoming file is larger than declared") without
  // writing anything when the chunk would go past the declared size.
  void write(std::span<const unsigned char> chunk);
  // Checks the id, the count and the checksum, then moves the partial file to
  // the destination and returns the saved path. When a file appeared under the
  // destination meanwhile, the next free name is taken instead, never replacing it.
  std::filesystem::path finish(std::string_view id);
  // Closes (ignoring errors) and deletes the partial file.
  void abort() noexcept;

  const std::string& transfer_id() const { return transfer_id_; }
  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t received() const { return received_; }
  const std::filesystem::path& destination() const { return destination_; }
  const std::filesystem::path& partial() const { return partial_; }

 private:
  std::string transfer_id_;
  std::string name_;
  std::uint64_t size_ = 0;
  std::string expected_digest_;
  std::uint64_t received_ = 0;
  std::unique_ptr<detail::Sha256> hasher_;
  std::filesystem::path folder_;
  std::filesystem::path destination_;
  std::filesystem::path partial_;
  platform::ExclusiveFile stream_;
  bool done_ = false;  // moved into place: nothing left to delete
};

}  // namespace tqr::protocol
