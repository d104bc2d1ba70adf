#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tqr::app {

// Raised when "config.json" cannot be used (not JSON, not an object, a numeric
// setting that is not a number). Start-up ends with status 1 on it.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder used when "--config-dir" is not given: LOCALAPPDATA (or the
// platform's equivalent) joined with "TarvokQuestRemote". Not created.
std::filesystem::path default_config_dir();

// The host's settings, secrets and TLS identity. One object is made at start-up
// and shared by the host loop and the window thread. Every field but the pairing
// key is written only during construction; the pairing key may be replaced by
// rotate_pairing_key() on one thread while others read it, so it sits behind a
// lock and pairing_key() hands out a copy. Saves are serialised with each other.
class HostConfig {
 public:
  // Fills the defaults, then runs load_or_create(). Throws ConfigError or
  // std::system_error / std::filesystem::filesystem_error.
  explicit HostConfig(std::filesystem::path root_dir);

  // Creates the folder, reads "config.json" when it exists (clamping the
  // settings, migrating the settings of older installations, accepting plain
  // secrets of older installations), generates a missing or unreadable pairing
  // key or control token, always saves, and generates the certificate when
  // either of its files is missing.
  void load_or_create();
  // Writes "config.json" with both secrets protected for the current user.
  void save() const;
  // A new pairing key, saved first and then taken into use: when the save
  // throws, the old key stays. Readers see the old key or the new one.
  void rotate_pairing_key();
  // A new key pair and certificate; both files are rewritten.
  void generate_certificate() const;
  // SHA-256 of the certificate's DER bytes, upper-case hex pairs joined by ":".
  // Reads the certificate file on every call.
  std::string certificate_fingerprint() const;

  // What the last load_or_create() has to tell the log: a renewed pairing key or
  // control token, and why. The configuration is loaded before the log exists,
  // so start-up writes these as WARNING records once it does.
  const std::vector<std::string>& load_warnings() const { return warnings_; }

  // The pairing key exactly as held (grouped form, hyphens included).
  std::string pairing_key() const;
  void set_pairing_key(std::string key);

  std::filesystem::path root;
  std::filesystem::path path;
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  int port = 45830;
  int fps = 12;
  int max_width = 1920;
  int jpeg_quality = 82;
  std::string stream_profile = "sharp_full_hd_v1";
  std::string control_token;

 private:
  void save_locked(const std::string& key) const;

  mutable std::mutex key_mutex_;
  mutable std::mutex save_mutex_;
  std::string pairing_key_;
  std::vector<std::string> warnings_;
};

}  // namespace tqr::app
