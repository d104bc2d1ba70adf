#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/device_messages.h"

// Device media: camera snapshots and microphone clips that a connected headset
// takes at a local program's request, the table of those requests and the media
// files. Portable; the receive loop and the control port call into it.
namespace tqr::host {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_DEVICE_REQUESTS = 32;

// A refused device status or media message; ends the client's connection.
using protocol::DeviceMediaError;

struct DeviceCapability {
  std::string_view action;
  std::string_view feature;  // what the client must announce
  std::string_view mime;
  std::string_view extension;
};

// The entry for an action, or nullptr for one outside the table.
const DeviceCapability* device_capability(std::string_view action);

// Whether the bytes hold the action's container (JPEG start and end markers,
// RIFF/WAVE header).
bool media_container_ok(const DeviceCapability& capability, std::span<const unsigned char> media);

// Letters and digits of any script, "-" and "_" kept, everything else "_";
// first 60 characters; "device" when empty.
std::string safe_device_name(std::string_view device);
// "20250131-142259-Quest-camera_snapshot.jpg" for the local time given.
std::string media_file_name(const std::tm& local, std::string_view device,
                            const DeviceCapability& capability);

// "2025-01-31T14:22:59.123456+00:00", the fraction left out when zero.
std::string utc_timestamp_now();

// The open device-media requests, newest last, at most 32. Thread-safe: the
// loop thread creates entries and records statuses while a worker stores media,
// and one lock keeps a reader from ever seeing a half-updated entry.
// Each entry remembers the connection it was sent to by a weak reference, so a
// reply is matched to that very connection even after it has gone (an expired
// reference still compares by owner, and no new connection can share it).
class DeviceRequestTable {
 public:
  using Writer = std::weak_ptr<const void>;

  // Adds "requested" with "Waiting for permission on the device", dropping the
  // oldest entries beyond 31. Returns the entry without its writer.
  Json create(std::string_view action, std::string_view device, Writer writer);
  // Every field but the writer; nullopt for an id not in the table.
  std::optional<Json> status(std::string_view id) const;

  // A MSG_DEVICE_STATUS from `writer`. Throws DeviceMediaError; the entry is
  // left as it was then. Returns the log line's values.
  struct Recorded {
    std::string id, device, state, message;
  };
  Recorded record_status(const protocol::DeviceStatus& status, const Writer& writer);

  // The action of the entry `id` sent to `writer`; throws DeviceMediaError
  // ("device media does not match an active request") otherwise.
  std::string action_for(std::string_view id, const Writer& writer) const;
  // Marks the entry complete with the saved file.
  void complete(std::string_view id, const std::filesystem::path& path, std::uint64_t size);

  std::size_t size() const;

 private:
  struct Entry {
    Json fields;  // id, action, device, state, message, created_at[, updated_at, path, size]
    Writer writer;
  };
  Entry* find(std::string_view id);
  const Entry* find(std::string_view id) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Checks and saves one MSG_DEVICE_DATA from `writer` (device name `device`)
// into `media_dir`, and marks its request complete. Blocking: run on a worker
// thread. Returns the saved path; throws DeviceMediaError or a file system
// error, leaving the entry as it was.
std::filesystem::path store_device_media(DeviceRequestTable& table,
                                         const DeviceRequestTable::Writer& writer,
                                         std::string_view device, const protocol::DeviceData& data,
                                         const std::filesystem::path& media_dir);

}  // namespace tqr::host
