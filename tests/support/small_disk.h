#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// A file system of a few hundred KiB or MiB of the test's own, for the faults
// a full or read-only disk brings: a tmpfs mounted on a fresh folder (Linux,
// as root or with the right to mount), unmounted and removed when the object
// goes, whatever the test did. Where mounting is not possible, mounted() is
// false and problem() says why, for GTEST_SKIP.
namespace tqr::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Bytes a new file may still take.
  std::uint64_t free_bytes() const;
  // Takes the free space down to at most `leave` bytes with a filler file of
  // its own ("filler" in the root), which empty() gives back.
  void fill(std::uint64_t leave = 0);
  void empty();
  // Remounts read-only (root writes too are refused, unlike a chmod) or back
  // to read-write. Throws std::runtime_error when the system refuses.
  void set_read_only(bool read_only);

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace tqr::test

// Skips the running test with the reason when the disk could not be mounted.
#define TQR_SKIP_WITHOUT(disk)                               \
  do {                                                       \
    if (!(disk).mounted()) GTEST_SKIP() << (disk).problem(); \
  } while (0)
