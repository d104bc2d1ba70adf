#pragma once

#include <filesystem>
#include <string>

namespace tqr::app {

// The whole file as bytes; throws std::system_error ("Could not open ...",
// "Could not read ...") when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace tqr::app
