#include "platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file_attributes.h"

namespace tqr::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

}  // namespace

ExclusiveFile::~ExclusiveFile() {
  close_quietly();
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), native_(std::exchange(other.native_, -1)) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  if (this != &other) {
    close_quietly();
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

ExclusiveFile ExclusiveFile::create(const std::filesystem::path& path) {
  // O_EXCL with O_CREAT also refuses a symbolic link at the name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create file", path, errno);
  ExclusiveFile file;
  file.path_ = path;
  file.native_ = fd;
  return file;
}

bool ExclusiveFile::is_open() const {
  return native_ >= 0;
}

void ExclusiveFile::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(native_), bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", path_, errno);
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void ExclusiveFile::sync() {
  if (::fsync(static_cast<int>(native_)) != 0) fail("cannot flush file", path_, errno);
}

void ExclusiveFile::close() {
  if (native_ < 0) return;
  const int fd = static_cast<int>(std::exchange(native_, -1));
  if (::close(fd) != 0 && errno != EINTR) fail("cannot close file", path_, errno);
}

void ExclusiveFile::close_quietly() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    fail("cannot rename file", from, errno);
#endif
  // File systems without the flag: a hard link fails when the name is taken,
  // and only then is the old name removed.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("cannot rename file", from, errno);
  }
  if (::unlink(from.c_str()) != 0) fail("cannot remove file", from, errno);
  return true;
}

FileNameUnits file_name_units() {
  return FileNameUnits::utf8_bytes;
}

bool set_file_hidden(const std::filesystem::path&, bool) {
  return true;  // a leading dot is what hides a file here
}

}  // namespace tqr::platform
