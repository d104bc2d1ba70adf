// Opening a received file with the desktop's application: on Linux through
// xdg-open from the search path. The machine has no desktop session, so a small
// xdg-open of the test's own stands in for it and records what it was given.
#include "platform/open_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/test_env.h"

namespace tqr::platform {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenWithAssociatedApp, HandsThePathToXdgOpenWithoutWaitingForIt) {
  test::PlatformTempDir dir;
  const auto record = dir.path() / "opened.txt";
  const auto opener = dir.path() / "xdg-open";
  {
    std::ofstream script(opener);
    // Sleeps first: the call must return before the opener ends.
    script << "#!/bin/sh\n/bin/sleep 1\nprintf '%s|%s' \"$#\" \"$1\" > '" << record.string()
           << "'\n";
  }
  ::chmod(opener.c_str(), 0755);
  test::EnvOverride path("PATH", dir.path().string());
  const auto file = dir.path() / "Quest 3S photo.jpg";

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(open_with_associated_app(file));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  for (int i = 0; i < 300 && read_all(record).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_all(record), "1|" + file.string());
}

TEST(OpenWithAssociatedApp, FalseWithoutXdgOpen) {
  test::PlatformTempDir empty;
  test::EnvOverride path("PATH", empty.path().string());
  EXPECT_FALSE(open_with_associated_app("/tmp/photo.jpg"));
}

}  // namespace
}  // namespace tqr::platform
