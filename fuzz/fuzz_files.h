#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

// For targets that read a file of the configuration folder: each input is
// written as that file in a folder of this process's own (parallel fuzzing jobs
// must not see each other's files), emptied before every input.
namespace tqr::fuzz {

inline const std::filesystem::path& process_folder(const std::string& prefix) {
  static const std::filesystem::path folder = [&prefix] {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// The input as `name` in an otherwise empty `folder`.
inline std::filesystem::path write_input(const std::filesystem::path& folder,
                                         const std::string& name, const std::uint8_t* data,
                                         std::size_t size) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::remove_all(entry.path());
  }
  const auto file = folder / name;
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return file;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tqr::fuzz
