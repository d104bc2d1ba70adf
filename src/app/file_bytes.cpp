#include "app/file_bytes.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/text.h"

namespace tqr::app {

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "Could not open " + path_to_utf8(path));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    throw std::system_error(EIO, std::generic_category(), "Could not read " + path_to_utf8(path));
  }
  return bytes.str();
}

}  // namespace tqr::app
