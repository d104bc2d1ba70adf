/*
 * Tracks requests for a photo or sound clip from a client's device and stores the media that comes
 * back. A request is created in a bounded table, the client's status messages update it, and the
 * media is checked against the stored request before being written and the request marked
 * complete. Only the writer a request was created for may report on it or deliver its media. The
 * table's mutex guards each step separately and is not held while the file is written.
 */
#include "host/device_media.h"

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "app/secure_random.h"
#include "app/text.h"
#include "peers/trusted_peers.h"
#include "platform/file_ops.h"
#include "platform/local_time.h"
#include "protocol/file_transfer.h"

namespace tqr::host {

namespace fs = std::filesystem;

namespace {

// Ties each action to the one media type accepted for it and the extension it is saved under. A
// new row also needs a branch in media_container_ok, which refuses actions it does not know.
constexpr std::array<DeviceCapability, 2> CAPABILITIES{{
    {"camera_snapshot", "device_camera_v1", "image/jpeg", ".jpg"},
    {"microphone_clip", "device_microphone_v1", "audio/wav", ".wav"},
}};

// "requested" is absent because only create sets it; a client cannot report it.
constexpr std::array<std::string_view, 6> CLIENT_STATES{"prompted", "capturing", "recording",
                                                        "denied",   "error",     "complete"};

// Compares ownership, not device names: a second writer for a device of the same name does not
// match the first one's requests.
bool same_writer(const DeviceRequestTable::Writer& a, const DeviceRequestTable::Writer& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run; null means an
// unknown action.
const DeviceCapability* device_capability(std::string_view action) {
  for (const auto& capability : CAPABILITIES) {
    if (capability.action == action) return &capability;
  }
  return nullptr;
}

// Looks only at the frame, not at the content. A JPEG must start with FF D8 and end with FF D9, so
// the two bytes FF D8 alone fail on the last byte. A WAV needs the 44 bytes of the usual header,
// with RIFF at 0 and WAVE at 8; the size field between them is not compared.
bool media_container_ok(const DeviceCapability& capability, std::span<const unsigned char> media) {
  if (capability.action == "camera_snapshot") {
    return media.size() >= 2 && media[0] == 0xFF && media[1] == 0xD8 &&
           media[media.size() - 2] == 0xFF && media[media.size() - 1] == 0xD9;
  }
  if (capability.action == "microphone_clip") {
    return media.size() >= 44 && std::equal(media.begin(), media.begin() + 4, "RIFF") &&
           std::equal(media.begin() + 8, media.begin() + 12, "WAVE");
  }
  return false;
}

// Keeps letters and numbers of any script, so "My Phone/2" becomes "My_Phone_2". Dots and path
// separators are replaced as well, which keeps the result a single path component. The limit of 60
// counts code points, not bytes.
std::string safe_device_name(std::string_view device) {
  std::string out;
  app::for_each_code_point(device, [&](UChar32 c, std::size_t begin, std::size_t end) {
    const bool keep =
        c == '-' || c == '_' || (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0);
    if (keep) {
      out.append(device.substr(begin, end - begin));
    } else {
      out += '_';
    }
    return true;
  });
  out = app::cut_code_points(out, 60);
  return out.empty() ? "device" : out;
}

// The stamp is exact to the second, so two snapshots from one device within a second get the same
// name; store_device_media picks a free one. For "My Phone" and a photo the stamp is followed by
// "-My_Phone-camera_snapshot.jpg".
std::string media_file_name(const std::tm& local, std::string_view device,
                            const DeviceCapability& capability) {
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
  return std::string(stamp.data()) + "-" + safe_device_name(device) + "-" +
         std::string(capability.action) + std::string(capability.extension);
}

std::string utc_timestamp_now() {
  return peers::utc_timestamp(std::chrono::system_clock::now());
}

// The caller must hold mutex_, and may use the pointer only until it lets go, since create can
// erase or move entries.
DeviceRequestTable::Entry* DeviceRequestTable::find(std::string_view id) {
  for (auto& entry : entries_) {
    if (entry.fields["id"].get_ref<const std::string&>() == id) return &entry;
  }
  return nullptr;
}

const DeviceRequestTable::Entry* DeviceRequestTable::find(std::string_view id) const {
  return const_cast<DeviceRequestTable*>(this)->find(id);
}

// The entry is prepared before the lock is taken. A full table drops its oldest entry even if that
// request is still open, and later messages for it are then refused as unknown. The result is a
// copy.
Json DeviceRequestTable::create(std::string_view action, std::string_view device, Writer writer) {
  Entry entry;
  entry.fields = Json::object();
  entry.fields["id"] = app::random_hex_id();
  entry.fields["action"] = action;
  entry.fields["device"] = device;
  entry.fields["state"] = "requested";
  entry.fields["message"] = "Waiting for permission on the device";
  entry.fields["created_at"] = utc_timestamp_now();
  entry.writer = std::move(writer);
  std::lock_guard lock(mutex_);
  while (entries_.size() >= MAX_DEVICE_REQUESTS) entries_.erase(entries_.begin());
  entries_.push_back(entry);
  return entry.fields;
}

std::optional<Json> DeviceRequestTable::status(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (const Entry* entry = find(id)) return entry->fields;
  return std::nullopt;
}

DeviceRequestTable::Recorded DeviceRequestTable::record_status(const protocol::DeviceStatus& status,
                                                               const Writer& writer) {
  const std::string& id = status.id;
  const std::string& state = status.state;
  const std::string message = app::cut_code_points(status.message, 240);
  std::lock_guard lock(mutex_);
  Entry* entry = find(id);
  // An unknown id and another writer's id give the same error, so a client cannot tell which ids
  // exist. Nothing in the entry changes until both checks have passed.
  if (!entry || !same_writer(entry->writer, writer)) {
    throw DeviceMediaError("device status does not match an active request");
  }
  if (std::find(CLIENT_STATES.begin(), CLIENT_STATES.end(), state) == CLIENT_STATES.end()) {
    throw DeviceMediaError("invalid device request state");
  }
  entry->fields["state"] = state;
  entry->fields["message"] = message;
  entry->fields["updated_at"] = utc_timestamp_now();
  return {id, entry->fields["device"].get<std::string>(), state, message};
}

std::string DeviceRequestTable::action_for(std::string_view id, const Writer& writer) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find(id);
  if (!entry || !same_writer(entry->writer, writer)) {
    throw DeviceMediaError("device media does not match an active request");
  }
  return entry->fields["action"].get<std::string>();
}

// Called after the file is in place, so a request that has vanished is no error: the file stays,
// only the record is gone.
void DeviceRequestTable::complete(std::string_view id, const fs::path& path, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  Entry* entry = find(id);
  if (!entry) return;  // pushed out by newer requests meanwhile
  entry->fields["state"] = "complete";
  entry->fields["message"] = "Saved " + std::to_string(size) + " bytes";
  entry->fields["path"] = app::path_to_utf8(path);
  entry->fields["size"] = size;
  entry->fields["updated_at"] = utc_timestamp_now();
}

std::size_t DeviceRequestTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

fs::path store_device_media(DeviceRequestTable& table, const DeviceRequestTable::Writer& writer,
                            std::string_view device, const protocol::DeviceData& data,
                            const fs::path& media_dir) {
  const std::string& id = data.id;
  // The action recorded at creation decides what is accepted; the one in the message only has to
  // agree with it. All checks come before the disk is touched.
  const std::string action = table.action_for(id, writer);
  if (data.action != action) {
    throw DeviceMediaError("device media capability changed");
  }
  const DeviceCapability* capability = device_capability(action);
  // Case does not matter, but the rest must match exactly: "IMAGE/JPEG" passes and "image/jpg"
  // does not.
  if (!capability || app::lower_case(data.mime) != capability->mime) {
    throw DeviceMediaError("unexpected device media format");
  }
  if (!media_container_ok(*capability, data.media)) {
    throw DeviceMediaError(capability->action == "camera_snapshot"
                               ? "device photo is not a valid JPEG container"
                               : "device recording is not a valid WAV container");
  }

  fs::create_directories(media_dir);
  const std::string name =
      media_file_name(platform::local_time(std::time(nullptr)).fields, device, *capability);
  fs::path target = protocol::available_destination(media_dir, name);
  // Lies in the same directory as the target, so the rename stays within one file system. It keeps
  // this name even if the loop below moves on to another target.
  const fs::path part = fs::path(target) += ".part";
  // Created here and by no one else, so removing it on failure never removes another's file.
  auto file = platform::ExclusiveFile::create(part);
  try {
    file.write(data.media.data(), data.media.size());
    // Flushed and closed before the rename, so the final name does not appear while data is still
    // being written.
    file.sync();
    file.close();
    // A file that took the name meanwhile is never replaced: the next free name is.
    while (!platform::rename_no_replace(part, target)) {
      target = protocol::available_destination(media_dir, name);
    }
  } catch (...) {
    std::error_code ignored;
    // A failed removal is ignored so that the caller sees the error that stopped the save.
    fs::remove(part, ignored);
    throw;
  }
  // Comes after the rename, so a path read from the table names a file that was already in place.
  table.complete(id, target, data.media.size());
  spdlog::info("Saved {} from {} to {}", action, device, app::path_to_utf8(target));
  return target;
}

}  // namespace tqr::host
