#include "support/small_disk.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace tqr::test {

namespace fs = std::filesystem;

namespace {

#ifdef __linux__
// tmpfs counts whole pages.
constexpr std::uint64_t DISK_PAGE = 4096;

std::string tmpfs_options(std::uint64_t bytes) {
  return "size=" + std::to_string(bytes) + ",mode=0755";
}
#endif

}  // namespace

SmallDisk::SmallDisk(std::uint64_t bytes) {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("tqr-small-disk-" + std::to_string(rd()));
  std::error_code ec;
  fs::create_directory(path_, ec);
  if (ec) {
    problem_ = "cannot create " + path_.string() + ": " + ec.message();
    path_.clear();
    return;
  }
#ifdef __linux__
  const std::string options = tmpfs_options(bytes);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    problem_ = "cannot mount a " + std::to_string(bytes) +
               "-byte tmpfs (needs root): " + std::strerror(errno);
    return;
  }
  mounted_ = true;
#else
  (void)bytes;
  problem_ = "a small file system of the test's own needs Linux";
#endif
}

SmallDisk::~SmallDisk() {
#ifdef __linux__
  // A detach, so a file a failed test left open cannot keep the mount.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

std::uint64_t SmallDisk::free_bytes() const {
#ifdef __linux__
  struct statvfs info {};
  if (::statvfs(path_.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
#else
  return 0;
#endif
}

void SmallDisk::fill(std::uint64_t leave) {
#ifdef __linux__
  const fs::path filler = path_ / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the filler");
  const std::vector<char> block(DISK_PAGE, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // Give back whole pages until `leave` bytes are free again.
  off_t size = ::lseek(fd, 0, SEEK_END);
  const auto back = static_cast<off_t>((leave + DISK_PAGE - 1) / DISK_PAGE * DISK_PAGE);
  size = size > back ? size - back : 0;
  const int result = ::ftruncate(fd, size);
  ::close(fd);
  if (result != 0) throw std::system_error(errno, std::generic_category(), "cannot cut the filler");
#else
  (void)leave;
#endif
}

void SmallDisk::empty() {
  std::error_code ec;
  fs::remove(path_ / "filler", ec);
}

void SmallDisk::set_read_only(bool read_only) {
#ifdef __linux__
  const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  // Without options a tmpfs remount keeps its size.
  if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot remount " + path_.string());
  }
#else
  (void)read_only;
  throw std::runtime_error("remounting needs Linux");
#endif
}

}  // namespace tqr::test
