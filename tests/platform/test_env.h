#pragma once

// Helpers for the platform tests. These build for Windows too (MinGW, under
// Wine), where tests/support is not available because it needs the whole
// application core.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/environment.h"

namespace tqr::test {

// A fresh folder under the temporary folder, removed with its contents.
class PlatformTempDir {
 public:
  PlatformTempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("tqr-platform-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("could not create a temporary folder");
  }
  ~PlatformTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PlatformTempDir(const PlatformTempDir&) = delete;
  PlatformTempDir& operator=(const PlatformTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the
// object, as UTF-8, where both getenv and the system's own reading see it.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = platform::environment_variable(name_);
    platform::set_environment_variable(name_, value);
  }
  ~EnvOverride() { platform::set_environment_variable(name_, old_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tqr::test
