#include "protocol/outgoing_file.h"

#include <stdexcept>

#include "app/text.h"
#include "protocol/file_transfer.h"

namespace tqr::protocol {

namespace fs = std::filesystem;

OutgoingFile resolve_outgoing_file(const fs::path& path) {
  OutgoingFile file;
  file.path = fs::canonical(path);
  if (!fs::is_regular_file(file.path)) throw std::runtime_error("select a regular file");
  file.size = fs::file_size(file.path);
  if (file.size > MAX_FILE_BYTES) throw std::runtime_error("file exceeds the 2 GiB safety limit");
  file.name = app::path_to_utf8(file.path.filename());
  return file;
}

}  // namespace tqr::protocol
