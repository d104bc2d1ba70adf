#include "platform/protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/test_env.h"

namespace tqr::platform {
namespace {

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class PosixProtectionTest : public ::testing::Test {
 protected:
  test::PlatformTempDir temp_;
  fs::path data_home_ = temp_.path() / "user-a";
  test::EnvOverride xdg_{"XDG_DATA_HOME", data_home_.string()};
  fs::path key_file_ = data_home_ / "TarvokQuestRemoteKeys" / "user.key";
};

TEST_F(PosixProtectionTest, FirstUseCreatesAPrivateKeyFile) {
  ASSERT_FALSE(fs::exists(key_file_));
  protect_bytes(bytes_of("x"));
  ASSERT_TRUE(fs::exists(key_file_));
  EXPECT_EQ(fs::file_size(key_file_), 32u);
  EXPECT_EQ(mode_of(key_file_), 0600u);
  EXPECT_EQ(mode_of(key_file_.parent_path()), 0700u);
  // Later calls keep the same key.
  const std::string key = file_bytes(key_file_);
  protect_bytes(bytes_of("y"));
  EXPECT_EQ(file_bytes(key_file_), key);
}

TEST_F(PosixProtectionTest, WithoutXdgDataHomeTheKeyLivesUnderHome) {
  test::EnvOverride no_xdg("XDG_DATA_HOME", std::nullopt);
  test::EnvOverride home("HOME", (temp_.path() / "home").string());
  const Bytes blob = protect_bytes(bytes_of("secret"));
  EXPECT_TRUE(fs::exists(temp_.path() / "home" / ".local" / "share" / "TarvokQuestRemoteKeys" /
                         "user.key"));
  EXPECT_EQ(unprotect_bytes(blob), bytes_of("secret"));
}

TEST_F(PosixProtectionTest, BlobIsVersionNonceCiphertextTag) {
  const Bytes plain = bytes_of("twenty-five characters!!!");
  const Bytes blob = protect_bytes(plain);
  ASSERT_EQ(blob.size(), 1 + 12 + plain.size() + 16);
  EXPECT_EQ(blob[0], 1);
  // Every byte is authenticated: the version byte as associated data, the
  // nonce through the key stream, the rest through the tag.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes flipped = blob;
    flipped[i] ^= 0x01;
    EXPECT_THROW(unprotect_bytes(flipped), std::system_error) << "byte " << i;
  }
}

TEST_F(PosixProtectionTest, ABlobOfAnotherUsersKeyIsRefused) {
  const Bytes plain = bytes_of("pairing key of user a");
  const Bytes blob = protect_bytes(plain);
  {
    test::EnvOverride other("XDG_DATA_HOME", (temp_.path() / "user-b").string());
    try {
      unprotect_bytes(blob);
      FAIL() << "another user's blob was read";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::bad_message);
    }
    // That user's own values still work.
    EXPECT_EQ(unprotect_bytes(protect_bytes(plain)), plain);
  }
  EXPECT_EQ(unprotect_bytes(blob), plain);
}

TEST_F(PosixProtectionTest, RacingFirstUsesAllEndWithTheSameKey) {
  constexpr int RACERS = 8;
  std::latch start(RACERS);
  std::vector<Bytes> blobs(RACERS);
  std::vector<std::string> errors(RACERS);
  std::vector<std::thread> threads;
  for (int i = 0; i < RACERS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        blobs[i] = protect_bytes(bytes_of("racer " + std::to_string(i)));
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < RACERS; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(unprotect_bytes(blobs[i]), bytes_of("racer " + std::to_string(i)));
  }
  // Only the key file is left behind, no half-made ones.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(key_file_.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"user.key"});
}

TEST_F(PosixProtectionTest, ADamagedKeyFileFailsAndIsLeftAlone) {
  fs::create_directories(key_file_.parent_path());
  {
    std::ofstream out(key_file_, std::ios::binary);
    out << "short";
  }
  EXPECT_THROW(protect_bytes(bytes_of("x")), std::system_error);
  EXPECT_EQ(file_bytes(key_file_), "short");
}

}  // namespace
}  // namespace tqr::platform
