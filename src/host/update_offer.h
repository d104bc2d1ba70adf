#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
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
// other. Nothing is cached, so a package dropped in place is offered from the
// next handshake on. Any failure is logged as "Quest update is unavailable: ..."
// and gives nullopt. Reads and hashes the whole package: call it on a worker.
std::optional<UpdateRelease> update_release(const std::vector<std::filesystem::path>& folders);

// Sends the package as one MSG_UPDATE_APK when there is a release; nothing
// otherwise. Goes before any other framed message of the connection.
boost::asio::awaitable<void> send_update(ClientConnection& connection,
                                         const std::optional<UpdateRelease>& release);

}  // namespace tqr::host
