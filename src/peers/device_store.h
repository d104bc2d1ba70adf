#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tqr::peers {

inline constexpr int DEFAULT_PORT = 45830;
inline constexpr std::size_t MIN_PAIRING_SECRET_LENGTH = 10;

// A saved remote computer. Fields in the order the file keeps them.
struct DeviceProfile {
  std::string id;                     // lower-case key
  std::string name;                   // at most 80 characters
  std::string host;                   // at most 255 characters
  int port = DEFAULT_PORT;            // 1..65535
  std::string pairing_key_dpapi;      // normalised key in protected text form, or empty
  std::string fingerprint;            // pinned certificate fingerprint, upper-case, or empty
  std::string auth_mode = "pairing";  // "pairing" or "tailscale"
  std::string stable_id;              // expected Tailscale node in "tailscale" mode

  bool operator==(const DeviceProfile&) const = default;
};

// A request the store refuses; the message is meant for the user.
class DeviceStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "devices.json" in the configuration folder, the only writer of it: the remote
// computers this user connects to, in insertion order. Every result is a copy.
//
// Every change re-reads the file, applies itself to what the file holds now and
// writes it through a temporary file of its own, so two stores on one folder (a
// "--connect" viewer beside the running application) keep each other's
// devices; memory takes a change only once the file holds it.
//
// Thread rule: any thread (the window and the viewers' supervisors); every
// operation holds one lock around the list and the file write.
class DeviceStore {
 public:
  // Sets the file path under `root` and loads.
  explicit DeviceStore(std::filesystem::path root);

  // Re-reads the file. A missing file gives an empty store; at the first fault
  // the error is logged and loading stops, keeping the profiles read before it.
  void load();
  // Writes every profile held in memory. Throws when the file cannot be written.
  void save();

  std::optional<DeviceProfile> get(std::string_view device_id) const;
  std::vector<DeviceProfile> all() const;

  // Saves a pairing-mode profile, replacing any with that id whole (a pinned
  // fingerprint goes unless passed again). Throws DeviceStoreError for a key with
  // fewer than MIN_PAIRING_SECRET_LENGTH letters or digits, and passes on a
  // failure of the protection or of the write (nothing changes then).
  DeviceProfile upsert(std::string_view device_id, std::string_view name, std::string_view host,
                       long long port, std::string_view pairing_key,
                       std::string_view fingerprint = {});
  // Saves a Tailscale-mode profile, keeping the saved key and pinned fingerprint.
  // Throws DeviceStoreError when `stable_id` is empty.
  DeviceProfile upsert_auto(std::string_view device_id, std::string_view name,
                            std::string_view host, long long port, std::string_view stable_id);
  // Pins `fingerprint` on an existing profile and saves; nothing for an unknown id.
  void update_fingerprint(std::string_view device_id, std::string_view fingerprint);
  // Forgets the device and saves; false (and nothing written) for an unknown id.
  bool remove(std::string_view device_id);

  // The plain normalised pairing key of `profile`. Throws DeviceStoreError when
  // it has none, and passes on a failure of the reverse protection.
  std::string pairing_key(const DeviceProfile& profile) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  // The file's profiles into `profiles`; false when it could be read only in part.
  bool read_locked(std::vector<DeviceProfile>& profiles) const;
  // Re-reads the file, lets `edit` change the list (it returns whether it did),
  // writes the list when it changed, then takes it into memory.
  void change(const std::function<bool(std::vector<DeviceProfile>&)>& edit);
  void write_locked(const std::vector<DeviceProfile>& profiles, bool read_in_part);

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  std::vector<DeviceProfile> profiles_;
  bool read_in_part_ = false;
};

}  // namespace tqr::peers
