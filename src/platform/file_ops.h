#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tqr::platform {

// A file opened for writing that was created by this call and by no one else
// (creation fails when a file of that name already exists), so a name chosen
// for a partial file cannot be taken over by a file or link planted there.
// Not thread-safe; one owner at a time.
class ExclusiveFile {
 public:
  ExclusiveFile() = default;
  ~ExclusiveFile();  // closes, ignoring errors; never deletes
  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // Creates `path` exclusively. Throws std::filesystem::filesystem_error
  // (file_exists when the name is taken).
  static ExclusiveFile create(const std::filesystem::path& path);

  bool is_open() const;
  // Appends all of `data`; throws filesystem_error on a write failure.
  void write(const void* data, std::size_t size);
  // Forces what was written to stable storage (fsync / FlushFileBuffers).
  void sync();
  // Closes; throws filesystem_error when the system reports a failure.
  void close();
  // Closes, ignoring errors.
  void close_quietly() noexcept;

 private:
  std::filesystem::path path_;
  // The descriptor (Linux) or HANDLE (Windows); -1 when closed.
  std::intptr_t native_ = -1;
};

// Moves `from` to `to` unless something already exists at `to`: returns false
// then, leaving both in place. Atomic where the system has a no-replace rename
// (renameat2 with RENAME_NOREPLACE, or link and unlink, on Linux; MoveFileExW
// without MOVEFILE_REPLACE_EXISTING on Windows). Throws filesystem_error on
// any other failure.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// How the system's file systems measure a name against their limit of
// MAX_FILE_NAME_UNITS: in UTF-16 units on Windows (NTFS), in bytes of its UTF-8
// form elsewhere (ext4 and most Linux file systems).
enum class FileNameUnits { utf8_bytes, utf16_units };
inline constexpr std::size_t MAX_FILE_NAME_UNITS = 255;
FileNameUnits file_name_units();

}  // namespace tqr::platform
