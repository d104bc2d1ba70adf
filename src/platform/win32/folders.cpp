#include <windows.h>
// shlobj.h and knownfolders.h need windows.h first.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/folders.h"

namespace tqr::platform {

namespace {

// The variable's value; empty when unset or empty.
std::wstring env_text(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return {};
  value.resize(length);
  return value;
}

std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::filesystem::path result;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) result = path;
  ::CoTaskMemFree(path);
  return result;
}

}  // namespace

std::filesystem::path home_dir() {
  const auto profile = env_text(L"USERPROFILE");
  if (!profile.empty()) return std::filesystem::path(profile);
  return known_folder(FOLDERID_Profile);
}

std::filesystem::path local_app_data_dir() {
  const auto local = env_text(L"LOCALAPPDATA");
  if (!local.empty()) return std::filesystem::path(local);
  return home_dir() / L"AppData" / L"Local";
}

std::filesystem::path downloads_dir() {
  return home_dir() / L"Downloads";
}

std::filesystem::path program_data_dir() {
  const auto data = env_text(L"ProgramData");
  if (!data.empty()) return std::filesystem::path(data);
  return std::filesystem::path(L"C:\\ProgramData");
}

bool has_console_stderr() {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace tqr::platform
