#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/handshake.h"

namespace tqr::host {

class ClientConnection;

inline constexpr std::string_view UPDATE_MANIFEST_NAME = "TarvokQuestRemote-update.json";
inline constexpr std::string_view UPDATE_PACKAGE_NAME = "TarvokQuestRemote.apk";
inline constexpr std::string_view UPDATE_PACKAGE_ID = "com.tarvok.questremote";

// A headset app build that passed every check: what auth_ok announces and the
// package bytes to send.
struct UpdateRelease {
  protocol::UpdateOffer offer;
  std::string package;  // the file's bytes
};

// Where a release is looked for: the running executable's folder, then its parent.
std::vector<std::filesystem::path> default_release_folders();

// Reads the manifest and the package from the first of `folders` that holds
// the manifest (the first folder when none does) and checks them against each
// other. Any failure is logged as "Quest update is unavailable: ..." and gives
// nullopt. Reads and hashes the whole package: call it on a worker.
std::optional<UpdateRelease> update_release(const std::vector<std::filesystem::path>& folders);

// The release files as they stand on disk: which folder holds the manifest, and
// for the manifest and the package whether they exist, their size and their
// modification time. Equal states mean the files have not changed.
struct ReleaseFilesState {
  struct File {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const File&) const = default;
  };
  std::filesystem::path folder;
  File manifest;
  File package;
  bool operator==(const ReleaseFilesState&) const = default;
};
ReleaseFilesState release_files_state(const std::vector<std::filesystem::path>& folders);

// update_release() for every handshake without its cost: the result (a release
// or its absence) is kept while both files keep their size and modification
// time, so the package is read, hashed and its warning logged once per change
// of the files rather than at every connection. Thread-safe; the first caller
// after a change reads while later ones wait for it. Blocking: call it on a worker.
class UpdateReleaseSource {
 public:
  explicit UpdateReleaseSource(std::vector<std::filesystem::path> folders);

  // The release of the files as they are now; null when there is none.
  std::shared_ptr<const UpdateRelease> current();
  void set_folders(std::vector<std::filesystem::path> folders);

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::optional<ReleaseFilesState> state_;  // of the files `release_` was read from
  std::shared_ptr<const UpdateRelease> release_;
};

// Sends the package as one MSG_UPDATE_APK when there is a release; nothing
// otherwise. Goes before any other framed message of the connection.
boost::asio::awaitable<void> send_update(ClientConnection& connection,
                                         const UpdateRelease* release);

}  // namespace tqr::host
