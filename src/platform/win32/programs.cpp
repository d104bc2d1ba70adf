#include "platform/programs.h"

#include <windows.h>

#include <vector>

namespace tqr::platform {

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string program_file_name(std::string_view name) {
  return std::string(name) + ".exe";
}

std::optional<std::filesystem::path> find_on_search_path(std::string_view) {
  return std::nullopt;
}

std::string null_device() {
  return "NUL";
}

std::string grab_display() {
  return {};
}

}  // namespace tqr::platform
