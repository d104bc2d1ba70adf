/*
 * Ties temporary folders and environment changes to object lifetimes, so leaving a scope undoes
 * them even when a test throws. Plain helpers beside them read and write whole files in binary
 * mode, which keeps line endings as they are.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "app/text.h"
#include "platform/environment.h"

namespace tqr::test {

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     (prefix + "-" + std::to_string(rd()) + std::to_string(rd()));
    // False means the name is already taken, so another random one is tried; other failures throw
    // from here.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value must be read before the set below replaces it; had_value_ keeps "unset" apart
  // from "set but empty".
  if (auto old = platform::environment_variable(name_)) {
    had_value_ = true;
    old_value_ = std::move(*old);
  }
  platform::set_environment_variable(name_,
                                     value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnv::ScopedEnv(std::string name, const std::filesystem::path& value)
    : ScopedEnv(std::move(name), app::path_to_utf8(value).c_str()) {}

ScopedEnv::~ScopedEnv() {
  platform::set_environment_variable(
      name_, had_value_ ? std::optional<std::string>(old_value_) : std::nullopt);
}

}  // namespace tqr::test
