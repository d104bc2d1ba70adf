#include "peers/device_store.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/json_file.h"
#include "app/log.h"
#include "app/pairing_key.h"
#include "app/protection.h"
#include "app/text.h"
#include "peers/json_fields.h"

namespace tqr::peers {

using detail::Json;

namespace {

constexpr const char* DEVICES_FILE_NAME = "devices.json";
constexpr std::size_t NAME_LIMIT = 80;
constexpr std::size_t HOST_LIMIT = 255;
constexpr int FILE_VERSION = 2;

int clamp_port(long long port) {
  return static_cast<int>(std::clamp<long long>(port, 1, 65535));
}

// A decimal integer in text, with optional blanks around it and an optional sign;
// values beyond the port range saturate, which the clamp then settles.
std::optional<long long> parse_decimal(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<long long>(value * 10 + (c - '0'), 1'000'000'000);
  }
  return negative ? -value : value;
}

int port_of(const Json& entry) {
  const auto it = entry.find("port");
  if (it == entry.end()) return DEFAULT_PORT;
  if (it->is_number_unsigned()) {
    return clamp_port(
        static_cast<long long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 65536)));
  }
  if (it->is_number_integer()) return clamp_port(it->get<std::int64_t>());
  if (it->is_number_float()) {
    const double cut = std::trunc(it->get<double>());
    return clamp_port(static_cast<long long>(std::clamp(cut, -1.0, 65536.0)));
  }
  if (it->is_string()) {
    if (const auto value = parse_decimal(it->get<std::string>())) return clamp_port(*value);
  }
  throw std::runtime_error("a device's port is neither a number nor a decimal integer");
}

DeviceProfile profile_from(const Json& entry) {
  DeviceProfile profile;
  profile.id = app::lower_case(detail::text_field(entry, "id"));
  std::string name = detail::text_field(entry, "name");
  profile.name = app::cut_code_points(name.empty() ? profile.id : name, NAME_LIMIT);
  profile.host = app::cut_code_points(detail::text_field(entry, "host"), HOST_LIMIT);
  profile.port = port_of(entry);
  profile.pairing_key_dpapi = detail::text_field(entry, "pairing_key_dpapi");
  profile.fingerprint = app::upper_case(detail::text_field(entry, "fingerprint"));
  std::string mode = detail::text_field(entry, "auth_mode");
  profile.auth_mode = mode.empty() ? "pairing" : mode;
  profile.stable_id = detail::text_field(entry, "stable_id");
  return profile;
}

Json to_json(const DeviceProfile& profile) {
  Json entry = Json::object();
  entry["id"] = profile.id;
  entry["name"] = profile.name;
  entry["host"] = profile.host;
  entry["port"] = profile.port;
  entry["pairing_key_dpapi"] = profile.pairing_key_dpapi;
  entry["fingerprint"] = profile.fingerprint;
  entry["auth_mode"] = profile.auth_mode;
  entry["stable_id"] = profile.stable_id;
  return entry;
}

}  // namespace

DeviceStore::DeviceStore(std::filesystem::path root) : path_(std::move(root) / DEVICES_FILE_NAME) {
  load();
}

namespace {

DeviceProfile* find_in(std::vector<DeviceProfile>& profiles, const std::string& id) {
  for (auto& profile : profiles) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

void put(std::vector<DeviceProfile>& profiles, DeviceProfile profile) {
  if (DeviceProfile* existing = find_in(profiles, profile.id)) {
    *existing = std::move(profile);
  } else {
    profiles.push_back(std::move(profile));
  }
}

}  // namespace

bool DeviceStore::read_locked(std::vector<DeviceProfile>& profiles) const {
  profiles.clear();
  return detail::read_registry(path_, "devices", "a device entry", "device registry",
                               [&profiles](const Json& entry) {
                                 DeviceProfile profile = profile_from(entry);
                                 if (!profile.id.empty()) put(profiles, std::move(profile));
                               });
}

void DeviceStore::load() {
  std::lock_guard lock(mutex_);
  read_in_part_ = !read_locked(profiles_);
}

void DeviceStore::save() {
  std::lock_guard lock(mutex_);
  write_locked(profiles_, read_in_part_);
  read_in_part_ = false;
}

std::optional<DeviceProfile> DeviceStore::get(std::string_view device_id) const {
  const std::string id = app::lower_case(device_id);
  std::lock_guard lock(mutex_);
  for (const auto& profile : profiles_) {
    if (profile.id == id) return profile;
  }
  return std::nullopt;
}

std::vector<DeviceProfile> DeviceStore::all() const {
  std::lock_guard lock(mutex_);
  return profiles_;
}

DeviceProfile DeviceStore::upsert(std::string_view device_id, std::string_view name,
                                  std::string_view host, long long port,
                                  std::string_view pairing_key, std::string_view fingerprint) {
  const std::string normalized = app::normalize_pairing_key(pairing_key);
  if (app::code_point_count(normalized) < MIN_PAIRING_SECRET_LENGTH) {
    throw DeviceStoreError(fmt::format(
        "Pairing password must contain at least {} letters or numbers", MIN_PAIRING_SECRET_LENGTH));
  }
  DeviceProfile profile;
  profile.id = app::lower_case(device_id);
  profile.name = app::cut_code_points(name, NAME_LIMIT);
  profile.host = app::cut_code_points(host, HOST_LIMIT);
  profile.port = clamp_port(port);
  profile.pairing_key_dpapi = app::protect_pairing_key(normalized);
  profile.fingerprint = app::upper_case(fingerprint);
  profile.auth_mode = "pairing";

  change([&profile](std::vector<DeviceProfile>& profiles) {
    put(profiles, profile);
    return true;
  });
  return profile;
}

DeviceProfile DeviceStore::upsert_auto(std::string_view device_id, std::string_view name,
                                       std::string_view host, long long port,
                                       std::string_view stable_id) {
  if (stable_id.empty()) throw DeviceStoreError("Tailscale stable device identity is missing");
  DeviceProfile profile;
  profile.id = app::lower_case(device_id);
  profile.name = app::cut_code_points(name, NAME_LIMIT);
  profile.host = app::cut_code_points(host, HOST_LIMIT);
  profile.port = clamp_port(port);
  profile.auth_mode = "tailscale";
  profile.stable_id = std::string(stable_id);

  change([&profile](std::vector<DeviceProfile>& profiles) {
    if (const DeviceProfile* saved = find_in(profiles, profile.id)) {
      profile.pairing_key_dpapi = saved->pairing_key_dpapi;
      profile.fingerprint = app::upper_case(saved->fingerprint);
    }
    put(profiles, profile);
    return true;
  });
  return profile;
}

void DeviceStore::update_fingerprint(std::string_view device_id, std::string_view fingerprint) {
  const std::string id = app::lower_case(device_id);
  change([&](std::vector<DeviceProfile>& profiles) {
    DeviceProfile* profile = find_in(profiles, id);
    if (profile == nullptr) return false;
    profile->fingerprint = app::upper_case(fingerprint);
    return true;
  });
}

bool DeviceStore::remove(std::string_view device_id) {
  const std::string id = app::lower_case(device_id);
  bool removed = false;
  change([&](std::vector<DeviceProfile>& profiles) {
    const auto it = std::find_if(profiles.begin(), profiles.end(),
                                 [&id](const DeviceProfile& p) { return p.id == id; });
    removed = it != profiles.end();
    if (removed) profiles.erase(it);
    return removed;
  });
  return removed;
}

std::string DeviceStore::pairing_key(const DeviceProfile& profile) const {
  // Touches nothing the store holds, so it takes no lock: unprotecting may be slow.
  if (profile.pairing_key_dpapi.empty()) throw DeviceStoreError("This device is not paired");
  return app::unprotect_pairing_key(profile.pairing_key_dpapi);
}

void DeviceStore::change(const std::function<bool(std::vector<DeviceProfile>&)>& edit) {
  std::lock_guard lock(mutex_);
  // Another program (a "--connect" viewer beside the running application) may
  // have written the file since this store read it: the change applies to what
  // the file holds now, so neither overwrites the other's devices.
  std::vector<DeviceProfile> current;
  const bool whole = read_locked(current);
  // A file that cannot be read whole (damaged, or not a file at all) is no
  // base to change: the devices this store knows are, and the damaged file is
  // set aside before it is replaced.
  if (!whole) current = profiles_;
  if (edit(current)) write_locked(current, !whole);
  // Memory follows the file only once it holds the change: a failed write leaves
  // both as they were.
  profiles_ = std::move(current);
  read_in_part_ = false;
}

void DeviceStore::write_locked(const std::vector<DeviceProfile>& profiles, bool read_in_part) {
  Json document = Json::object();
  document["version"] = FILE_VERSION;
  document["devices"] = Json::array();
  for (const auto& profile : profiles) document["devices"].push_back(to_json(profile));
  if (read_in_part) detail::set_aside_damaged(path_);
  // A temporary name of its own: two programs writing at once must not write
  // into one temporary file.
  app::atomic_json_write(path_, document, app::TemporaryName::unique);
}

}  // namespace tqr::peers
