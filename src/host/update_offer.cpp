#include "host/update_offer.h"

#include <spdlog/spdlog.h>

#include <span>
#include <stdexcept>

#include "app/file_bytes.h"
#include "app/secure_random.h"
#include "app/text.h"
#include "host/client_connection.h"
#include "platform/programs.h"
#include "protocol/messages.h"
#include "protocol/proof.h"

namespace tqr::host {

namespace fs = std::filesystem;

namespace {

fs::path release_folder(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ignored;
    if (fs::is_regular_file(folder / UPDATE_MANIFEST_NAME, ignored)) return folder;
  }
  return folders.empty() ? fs::path() : folders.front();
}

UpdateRelease read_release(const std::vector<fs::path>& folders) {
  const fs::path folder = release_folder(folders);
  const auto manifest = protocol::Json::parse(app::read_file_bytes(folder / UPDATE_MANIFEST_NAME));
  if (!manifest.is_object()) throw std::runtime_error("update manifest is not a JSON object");
  UpdateRelease release;
  release.package = app::read_file_bytes(folder / UPDATE_PACKAGE_NAME);
  const std::string digest =
      app::upper_case(app::sha256_hex(release.package.data(), release.package.size()));

  const auto package = manifest.find("package");
  const bool package_matches =
      package != manifest.end() && package->is_string() && *package == UPDATE_PACKAGE_ID;
  const auto version_code = protocol::integer_member(manifest, "version_code", 0);
  const auto version_name = protocol::text_member(manifest, "version_name");
  const auto size = protocol::integer_member(manifest, "size", -1);
  const std::string sha256 =
      app::upper_case(protocol::text_member(manifest, "sha256").value_or(std::string()));
  const bool valid = package_matches && version_code >= 1 && version_name.has_value() &&
                     size == static_cast<std::int64_t>(release.package.size()) &&
                     protocol::constant_time_equal(sha256, digest);
  if (!valid) throw std::runtime_error("update manifest verification failed");

  release.offer.version_code = version_code;
  release.offer.version_name = *version_name;
  release.offer.size = release.package.size();
  release.offer.sha256 = digest;
  return release;
}

}  // namespace

std::vector<fs::path> default_release_folders() {
  const fs::path folder = platform::executable_path().parent_path();
  return {folder, folder.parent_path()};
}

ReleaseFilesState release_files_state(const std::vector<fs::path>& folders) {
  auto file_state = [](const fs::path& path) {
    ReleaseFilesState::File file;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return file;
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return file;
    return ReleaseFilesState::File{true, size, modified};
  };
  ReleaseFilesState state;
  state.folder = release_folder(folders);
  state.manifest = file_state(state.folder / UPDATE_MANIFEST_NAME);
  state.package = file_state(state.folder / UPDATE_PACKAGE_NAME);
  return state;
}

UpdateReleaseSource::UpdateReleaseSource(std::vector<fs::path> folders)
    : folders_(std::move(folders)) {}

void UpdateReleaseSource::set_folders(std::vector<fs::path> folders) {
  std::lock_guard lock(mutex_);
  folders_ = std::move(folders);
  state_.reset();
  release_.reset();
}

std::shared_ptr<const UpdateRelease> UpdateReleaseSource::current() {
  std::lock_guard lock(mutex_);
  // Taken before reading: a file that changes while it is read leaves a state
  // that no longer matches, so the next call reads it again.
  auto state = release_files_state(folders_);
  if (state_ && *state_ == state) return release_;
  auto release = update_release(folders_);
  release_ = release ? std::make_shared<const UpdateRelease>(std::move(*release)) : nullptr;
  state_ = std::move(state);
  return release_;
}

std::optional<UpdateRelease> update_release(const std::vector<fs::path>& folders) {
  try {
    return read_release(folders);
  } catch (const std::exception& error) {
    spdlog::warn("Quest update is unavailable: {}", error.what());
    return std::nullopt;
  }
}

asio::awaitable<void> send_update(ClientConnection& connection, const UpdateRelease* release) {
  if (!release) co_return;
  co_await connection.send_message(
      protocol::MSG_UPDATE_APK,
      std::span(reinterpret_cast<const unsigned char*>(release->package.data()),
                release->package.size()));
  spdlog::info("Sent Quest update {} ({} bytes)", release->offer.version_name,
               release->package.size());
}

}  // namespace tqr::host
