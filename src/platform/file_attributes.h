#pragma once

#include <filesystem>

namespace tqr::platform {

// Marks a file hidden, or no longer hidden, where the system keeps such a mark
// (Windows' hidden attribute, which a move keeps: clear it once the file has
// its final name). Elsewhere a leading dot hides, and this does nothing.
// False when the system refused.
bool set_file_hidden(const std::filesystem::path& path, bool hidden);

}  // namespace tqr::platform
