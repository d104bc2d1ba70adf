#include "protocol/outgoing_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "protocol/file_transfer.h"
#include "support/temp_dir.h"

namespace tqr::protocol {
namespace {

namespace fs = std::filesystem;

TEST(OutgoingFile, ResolvesAndChecksWhatIsSent) {
  test::TempDir dir;
  test::write_file(dir / "report.pdf", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "report.pdf", dir / "link.pdf");
  fs::create_symlink(dir / "gone.txt", dir / "dangling.txt");
  // Sparse files: the sizes cost no disk.
  const auto sized = [&](const char* name, std::uint64_t size) {
    std::ofstream(dir / name).close();
    fs::resize_file(dir / name, size);
  };
  sized("largest.bin", MAX_FILE_BYTES);
  sized("too-big.bin", MAX_FILE_BYTES + 1);

  const struct {
    const char* given;
    const char* resolved;  // nullptr: refused
    std::uint64_t size;
    const char* error;
  } cases[] = {
      {"report.pdf", "report.pdf", 5, nullptr},
      {"folder/../report.pdf", "report.pdf", 5, nullptr},
      // A link is followed to what it names, whose name is sent.
      {"link.pdf", "report.pdf", 5, nullptr},
      {"largest.bin", "largest.bin", MAX_FILE_BYTES, nullptr},
      {"folder", nullptr, 0, "select a regular file"},
      {"too-big.bin", nullptr, 0, "file exceeds the 2 GiB safety limit"},
  };
  for (const auto& c : cases) {
    try {
      const OutgoingFile file = resolve_outgoing_file(dir / c.given);
      ASSERT_NE(c.resolved, nullptr) << c.given;
      EXPECT_EQ(file.path, fs::canonical(dir / c.resolved)) << c.given;
      EXPECT_EQ(file.name, c.resolved) << c.given;
      EXPECT_EQ(file.size, c.size) << c.given;
      EXPECT_EQ(file.sha256, "") << "hashing is the sender's step";
    } catch (const fs::filesystem_error& e) {
      ADD_FAILURE() << c.given << ": " << e.what();
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.error, nullptr) << c.given << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.given;
    }
  }
  for (const char* missing : {"missing.txt", "dangling.txt"}) {
    EXPECT_THROW(resolve_outgoing_file(dir / missing), fs::filesystem_error) << missing;
  }
}

}  // namespace
}  // namespace tqr::protocol
