#include "platform/file_ops.h"

#include <windows.h>

#include <system_error>
#include <utility>

#include "platform/file_attributes.h"

namespace tqr::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, DWORD error) {
  throw std::filesystem::filesystem_error(
      what, path, std::error_code(static_cast<int>(error), std::system_category()));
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
  // CREATE_NEW fails when the name exists (a reparse point included); no
  // sharing for writers while the file is being filled.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("cannot create file", path, ::GetLastError());
  ExclusiveFile file;
  file.path_ = path;
  file.native_ = reinterpret_cast<std::intptr_t>(handle);
  return file;
}

bool ExclusiveFile::is_open() const {
  return native_ != -1;
}

void ExclusiveFile::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD part = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(native_), bytes, part, &written, nullptr)) {
      fail("cannot write file", path_, ::GetLastError());
    }
    bytes += written;
    size -= written;
  }
}

void ExclusiveFile::sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(native_))) {
    fail("cannot flush file", path_, ::GetLastError());
  }
}

void ExclusiveFile::close() {
  if (native_ == -1) return;
  HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(native_, -1));
  if (!::CloseHandle(handle)) fail("cannot close file", path_, ::GetLastError());
}

void ExclusiveFile::close_quietly() noexcept {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1)));
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  fail("cannot rename file", from, error);
}

FileNameUnits file_name_units() {
  return FileNameUnits::utf16_units;
}

bool set_file_hidden(const std::filesystem::path& path, bool hidden) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD wanted =
      hidden ? (attributes | FILE_ATTRIBUTE_HIDDEN) : (attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN});
  return wanted == attributes || ::SetFileAttributesW(path.c_str(), wanted) != 0;
}

}  // namespace tqr::platform
