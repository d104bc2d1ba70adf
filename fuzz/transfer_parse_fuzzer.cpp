// Untrusted input of file transfers and device media: the device media
// container, the file metadata object and the peer's file name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/device_messages.h"
#include "protocol/file_transfer.h"
#include "protocol/json_payload.h"
#include "protocol/messages.h"

namespace {

const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / "tqr-transfer-fuzz";
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    const std::string safe = tqr::protocol::safe_incoming_name(text);
    FUZZ_CHECK(!safe.empty());
    FUZZ_CHECK(safe != "." && safe != "..");
    FUZZ_CHECK(safe.find('/') == std::string::npos);
    FUZZ_CHECK(safe.find('\\') == std::string::npos);
    FUZZ_CHECK(safe.find(':') == std::string::npos);
    FUZZ_CHECK(safe.back() != '.' && safe.back() != ' ');
    // Room for the partial file's name on the disk (bytes here).
    FUZZ_CHECK(safe.size() <= tqr::protocol::MAX_INCOMING_NAME_UNITS);
  } catch (const tqr::protocol::FileTransferError&) {
  }

  try {
    const auto media = tqr::protocol::read_device_data({data, size});
    FUZZ_CHECK(!media.media.empty());
    FUZZ_CHECK(media.media.size() <= tqr::protocol::MAX_DEVICE_MEDIA_BYTES);
    FUZZ_CHECK(media.media.data() + media.media.size() == data + size);
  } catch (const std::exception&) {
  }

  try {
    const auto metadata = tqr::protocol::parse_json_object(text, "file metadata must be an object");
    FUZZ_CHECK(!tqr::protocol::nested_deeper_than(text, tqr::protocol::MAX_JSON_DEPTH));
    tqr::protocol::IncomingFile file(metadata, scratch_folder());
    FUZZ_CHECK(file.size() <= tqr::protocol::MAX_FILE_BYTES);
    FUZZ_CHECK(file.transfer_id().size() == 32);
    FUZZ_CHECK(file.partial().parent_path() == scratch_folder());
    FUZZ_CHECK(file.destination().parent_path() == scratch_folder());
    // the partial file is deleted here
  } catch (const std::exception&) {
  }
  return 0;
}
