// A partial file is hidden on Windows by its attribute (a leading dot hides
// nothing there), and the mark goes once the file has its final name.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/file_attributes.h"
#include "platform/file_ops.h"
#include "platform/test_env.h"

namespace tqr::platform {
namespace {

bool hidden(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

TEST(HiddenFile, TheMarkComesAndGoesAndAMoveKeepsIt) {
  test::PlatformTempDir dir;
  // A name without a leading dot: Wine reports every dot-file as hidden
  // whatever its attribute, which would hide what this test looks at.
  const auto partial = dir.path() / "notes.txt.part";
  const auto final_name = dir.path() / "notes.txt";
  {
    auto file = ExclusiveFile::create(partial);
    file.write("abc", 3);
    file.close();
  }
  EXPECT_FALSE(hidden(partial));
  ASSERT_TRUE(set_file_hidden(partial, true));
  EXPECT_TRUE(hidden(partial));
  ASSERT_TRUE(rename_no_replace(partial, final_name));
  EXPECT_TRUE(hidden(final_name));  // why the mark is cleared after the move
  ASSERT_TRUE(set_file_hidden(final_name, false));
  EXPECT_FALSE(hidden(final_name));
  EXPECT_FALSE(set_file_hidden(dir.path() / "missing.txt", true));

  // The partial names the receiver uses (a leading dot) take the mark too.
  const auto dotted = dir.path() / ".report.pdf.part";
  {
    auto file = ExclusiveFile::create(dotted);
    file.close();
  }
  ASSERT_TRUE(set_file_hidden(dotted, true));
  EXPECT_TRUE(hidden(dotted));
}

}  // namespace
}  // namespace tqr::platform
