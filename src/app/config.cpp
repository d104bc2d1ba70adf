#include "app/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/identity.h"
#include "app/json_file.h"
#include "app/pairing_key.h"
#include "app/protection.h"
#include "app/secure_random.h"
#include "app/text.h"
#include "platform/folders.h"
#include "platform/host_name.h"

namespace tqr::app {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view CURRENT_PROFILE = "sharp_full_hd_v1";
constexpr std::size_t MIN_TOKEN_CHARACTERS = 32;

// The settings of installations from before the stream profile existed.
constexpr int LEGACY_FPS = 12;
constexpr int LEGACY_MAX_WIDTH = 1280;
constexpr int LEGACY_JPEG_QUALITY = 68;

constexpr std::int64_t saturate(long double value) {
  if (value >= static_cast<long double>(INT64_MAX)) return INT64_MAX;
  if (value <= static_cast<long double>(INT64_MIN)) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

// A decimal integer with optional sign and surrounding blanks; values beyond
// 64 bits saturate (they are clamped or refused later anyway).
bool parse_decimal(std::string_view text, std::int64_t& out) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  long double value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = saturate(negative ? -value : value);
  return true;
}

// A numeric setting: a JSON number (a fraction cut toward zero) or a text
// holding a decimal integer; anything else (true, null, "abc", "4.5", a list)
// makes the file unusable.
std::int64_t read_integer(const Json& object, const char* key, std::int64_t fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  const Json& value = *it;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                          : static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float())
    return saturate(std::trunc(static_cast<long double>(value.get<double>())));
  std::int64_t parsed = 0;
  if (value.is_string() && parse_decimal(value.get_ref<const std::string&>(), parsed))
    return parsed;
  throw ConfigError(
      fmt::format("config.json: \"{}\" must be an integer, not {}", key, value.dump()));
}

int read_clamped(const Json& object, const char* key, int fallback, int low, int high) {
  return static_cast<int>(std::clamp<std::int64_t>(read_integer(object, key, fallback), low, high));
}

// A secret as stored: strict Base64 means a protected value, which is
// unprotected (and counts as missing when that fails, for instance in a file
// copied from another account; `unreadable` then says why); any other text is
// a plain value written by an older installation. Anything but text counts as
// missing.
std::string read_secret(const Json& object, const char* key, std::string& unreadable) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  const auto& stored = it->get_ref<const std::string&>();
  std::vector<unsigned char> ignored;
  if (!base64_decode_strict(stored, ignored)) return stored;
  try {
    return unprotect_text(stored);
  } catch (const std::exception& error) {
    unreadable = error.what();
    return {};
  }
}

std::string renewal_warning(std::string_view what, const std::string& reason,
                            const fs::path& copy) {
  std::string text = fmt::format(
      "The {} was renewed because the stored one could not be read back ({})", what, reason);
  if (what == "pairing key") text += "; clients must pair again";
  text += fmt::format("; the previous file is kept as {}", path_to_utf8(copy));
  return text;
}

std::string new_control_token() {
  return base64_url_encode_unpadded(secure_random_bytes(32));
}

Json read_config_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  }
  const std::string text(std::istreambuf_iterator<char>(in), {});
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::exception& e) {
    throw ConfigError(fmt::format("config.json is not valid JSON: {}", e.what()));
  }
  if (!parsed.is_object()) throw ConfigError("config.json does not hold a JSON object");
  return parsed;
}

}  // namespace

fs::path default_config_dir() {
  return platform::local_app_data_dir() / "TarvokQuestRemote";
}

HostConfig::HostConfig(fs::path root_dir)
    : root(std::move(root_dir)),
      path(root / "config.json"),
      cert_path(root / "host-cert.pem"),
      key_path(root / "host-key.pem") {
  load_or_create();
}

void HostConfig::load_or_create() {
  fs::create_directories(root);

  int new_port = 45830;
  int new_fps = 12;
  int new_max_width = 1920;
  int new_jpeg_quality = 82;
  std::string new_profile(CURRENT_PROFILE);
  std::string key;
  std::string token;
  std::string unreadable_key;    // why a protected pairing key could not be read back
  std::string unreadable_token;  // the same for the control token
  warnings_.clear();
  if (fs::exists(path)) {
    const Json raw = read_config_file(path);
    const std::int64_t raw_port = read_integer(raw, "port", new_port);
    if (raw_port < INT_MIN || raw_port > INT_MAX) {
      throw ConfigError(fmt::format("config.json: \"port\" {} is out of range", raw_port));
    }
    new_port = static_cast<int>(raw_port);
    new_fps = read_clamped(raw, "fps", new_fps, 1, 30);
    new_max_width = read_clamped(raw, "max_width", new_max_width, 640, 3840);
    new_jpeg_quality = read_clamped(raw, "jpeg_quality", new_jpeg_quality, 35, 90);
    const auto profile = raw.find("stream_profile");
    new_profile = profile != raw.end() && profile->is_string() ? profile->get<std::string>() : "";
    key = read_secret(raw, "pairing_key", unreadable_key);
    token = read_secret(raw, "control_token", unreadable_token);
  }

  if (new_profile.empty() && new_fps == LEGACY_FPS && new_max_width == LEGACY_MAX_WIDTH &&
      new_jpeg_quality == LEGACY_JPEG_QUALITY) {
    new_fps = 12;
    new_max_width = 1920;
    new_jpeg_quality = 82;
    new_profile = CURRENT_PROFILE;
  }
  if (key.empty()) key = new_pairing_key();
  if (code_point_count(token) < MIN_TOKEN_CHARACTERS) token = new_control_token();

  port = new_port;
  fps = new_fps;
  max_width = new_max_width;
  jpeg_quality = new_jpeg_quality;
  stream_profile = std::move(new_profile);
  control_token = std::move(token);
  set_pairing_key(std::move(key));

  // A secret that could not be read back is replaced below. The file about to
  // be overwritten may be the only copy of it (a system error that passes, a
  // key file that returns, another XDG_DATA_HOME), so it is kept beside it.
  if (!unreadable_key.empty() || !unreadable_token.empty()) {
    std::error_code copy_error;
    const fs::path copy = keep_damaged_copy(path, copy_error);
    // Without a copy, replacing the file would lose the stored value for good
    // (a full disk may still take the smaller new file): the start fails
    // instead, and works once there is room for the copy.
    if (copy_error) {
      throw ConfigError(fmt::format(
          "{} holds a {} that cannot be read back, and no copy of the file could be kept "
          "before renewing it: {}",
          path_to_utf8(path.filename()), unreadable_key.empty() ? "control token" : "pairing key",
          copy_error.message()));
    }
    if (!unreadable_key.empty())
      warnings_.push_back(renewal_warning("pairing key", unreadable_key, copy));
    if (!unreadable_token.empty())
      warnings_.push_back(renewal_warning("control token", unreadable_token, copy));
  }

  // Always, so every load leaves the file in the current form with both
  // secrets protected for this user.
  save();

  if (!fs::exists(cert_path) || !fs::exists(key_path)) generate_certificate();
}

void HostConfig::save() const {
  std::lock_guard lock(save_mutex_);
  save_locked(pairing_key());
}

void HostConfig::save_locked(const std::string& key) const {
  nlohmann::ordered_json doc;
  doc["port"] = port;
  doc["fps"] = fps;
  doc["max_width"] = max_width;
  doc["jpeg_quality"] = jpeg_quality;
  doc["stream_profile"] = stream_profile.empty() ? std::string(CURRENT_PROFILE) : stream_profile;
  doc["pairing_key"] = protect_text(key);
  doc["control_token"] = protect_text(control_token);
  atomic_json_write(path, doc);
}

void HostConfig::rotate_pairing_key() {
  // Held across the save so the file always ends with the newest key. The key
  // in memory changes only once the file holds it: a failed save must not leave
  // the host accepting a key that is shown nowhere and gone after a restart.
  std::lock_guard lock(save_mutex_);
  std::string key = new_pairing_key();
  save_locked(key);
  set_pairing_key(std::move(key));
}

void HostConfig::generate_certificate() const {
  write_self_signed_identity(key_path, cert_path, platform::host_name(), local_ipv4_addresses());
}

std::string HostConfig::certificate_fingerprint() const {
  return pem_certificate_fingerprint(cert_path);
}

std::string HostConfig::pairing_key() const {
  std::lock_guard lock(key_mutex_);
  return pairing_key_;
}

void HostConfig::set_pairing_key(std::string key) {
  std::lock_guard lock(key_mutex_);
  pairing_key_.swap(key);
}

}  // namespace tqr::app
