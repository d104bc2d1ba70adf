#include "platform/file_ops.h"

#include <system_error>
#include <utility>

#include "platform/file_attributes.h"

// Systems without a known file API: nothing is created, written or moved.
namespace tqr::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::make_error_code(std::errc::function_not_supported));
}

}  // namespace

ExclusiveFile::~ExclusiveFile() = default;
ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), native_(std::exchange(other.native_, -1)) {}
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  path_ = std::move(other.path_);
  native_ = std::exchange(other.native_, -1);
  return *this;
}

ExclusiveFile ExclusiveFile::create(const std::filesystem::path& path) {
  fail("cannot create file", path);
}
bool ExclusiveFile::is_open() const {
  return false;
}
void ExclusiveFile::write(const void*, std::size_t) {
  fail("cannot write file", path_);
}
void ExclusiveFile::sync() {
  fail("cannot flush file", path_);
}
void ExclusiveFile::close() {}
void ExclusiveFile::close_quietly() noexcept {}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path&) {
  fail("cannot rename file", from);
}

FileNameUnits file_name_units() {
  return FileNameUnits::utf8_bytes;
}

bool set_file_hidden(const std::filesystem::path&, bool) {
  return true;
}

}  // namespace tqr::platform
