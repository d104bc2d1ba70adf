// The configuration folder's own files on a full or a read-only disk:
// "config.json", "access.log" and "host.log". A write may fail; what was
// stored before is never lost or cut, and nothing half-written stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "app/access_record.h"
#include "app/config.h"
#include "app/json_file.h"
#include "app/log.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/user_key.h"

namespace tqr::app {
namespace {

namespace fs = std::filesystem;

enum class DiskFault { full, read_only };

void break_disk(test::SmallDisk& disk, DiskFault fault) {
  if (fault == DiskFault::full) {
    disk.fill(0);
  } else {
    disk.set_read_only(true);
  }
}

void mend_disk(test::SmallDisk& disk, DiskFault fault) {
  if (fault == DiskFault::full) {
    disk.empty();
  } else {
    disk.set_read_only(false);
  }
}

const char* fault_name(DiskFault fault) {
  return fault == DiskFault::full ? "full disk" : "read-only disk";
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.find(".damaged") != std::string::npos) out.push_back(name);
  }
  return out;
}

// A new pairing key that cannot be saved is not taken (the file and the host
// keep the old one); a start on a disk that cannot take the file fails with
// the system's error and leaves the file as it was.
TEST(ConfigDiskFaults, AKeyThatCannotBeSavedChangesNothing) {
  for (const auto fault : {DiskFault::full, DiskFault::read_only}) {
    SCOPED_TRACE(fault_name(fault));
    test::SmallDisk disk(1u << 20);
    TQR_SKIP_WITHOUT(disk);
    test::IsolatedUserKey user_key;
    const fs::path folder = disk / "TarvokQuestRemote";
    std::string key;
    std::string stored;
    {
      HostConfig config(folder);
      key = config.pairing_key();
      stored = test::read_file(folder / "config.json");
      break_disk(disk, fault);
      EXPECT_THROW(config.rotate_pairing_key(), fs::filesystem_error);
      EXPECT_EQ(config.pairing_key(), key);
      EXPECT_EQ(test::read_file(folder / "config.json"), stored);
      if (fault == DiskFault::read_only) {
        EXPECT_THROW(HostConfig again(folder), fs::filesystem_error);
      }
      EXPECT_EQ(test::read_file(folder / "config.json"), stored);
      EXPECT_TRUE(leftovers(folder).empty());
      mend_disk(disk, fault);
    }
    HostConfig later(folder);
    EXPECT_EQ(later.pairing_key(), key);
  }
}

// A pairing key that cannot be read back is renewed, and the file that holds
// it kept beside it first. When no copy can be kept (the disk is too full for
// it, yet not for the new file), the file is not replaced: the start fails
// with a message saying so, and the stored key is still there afterwards.
TEST(ConfigDiskFaults, AnUnreadableKeyIsNeverRenewedWithoutACopyOfIt) {
  test::SmallDisk disk(1u << 20);
  TQR_SKIP_WITHOUT(disk);
  test::IsolatedUserKey user_key;
  const fs::path folder = disk / "TarvokQuestRemote";
  fs::create_directories(folder);
  // Base64 that was never protected, and enough beside it that a copy of the
  // file needs many pages while the rewritten file needs one.
  nlohmann::ordered_json original = {
      {"port", 45830}, {"pairing_key", "QUJDRA=="}, {"notes", std::string(60000, 'n')}};
  const std::string stored = original.dump();
  test::write_file(folder / "config.json", stored);
  disk.fill(3 * 4096);
  try {
    HostConfig config(folder);
    ADD_FAILURE() << "the unreadable key was replaced without a copy";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("no copy of the file could be kept"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("pairing key"), std::string::npos) << e.what();
  }
  EXPECT_EQ(test::read_file(folder / "config.json"), stored);
  EXPECT_TRUE(leftovers(folder).empty()) << leftovers(folder).front();
  disk.empty();
  HostConfig config(folder);
  EXPECT_EQ(test::read_file(folder / "config.json.damaged"), stored);
  ASSERT_EQ(config.load_warnings().size(), 1u);
}

// An access line that does not fit is not written at all: no half line stays
// to swallow the next one, and the lines before it stay as they were.
TEST(AccessRecordDiskFaults, ALineThatDoesNotFitLeavesNoHalfLine) {
  for (const auto fault : {DiskFault::full, DiskFault::read_only}) {
    SCOPED_TRACE(fault_name(fault));
    test::SmallDisk disk(256u << 10);
    TQR_SKIP_WITHOUT(disk);
    const fs::path folder = disk.path();
    const Peer headset{"100.64.0.7", 50000};
    record_access(folder, "connected", headset, "Quest 3S");
    // The last page of the file keeps room for a few bytes only, so a full
    // disk takes part of the next line. (A line of fewer than three fields
    // counts for nothing.)
    std::string before = test::read_file(folder / "access.log");
    before += std::string(2 * 4096 - 20 - before.size() - 1, '#') + "\n";
    test::write_file(folder / "access.log", before);
    break_disk(disk, fault);
    record_access(folder, "disconnected", headset, "Quest 3S after 5s");
    EXPECT_EQ(test::read_file(folder / "access.log"), before);
    mend_disk(disk, fault);
    record_access(folder, "disconnected", headset, "Quest 3S after 6s");
    const std::string after = test::read_file(folder / "access.log");
    ASSERT_EQ(after.rfind(before, 0), 0u);
    const std::string added = after.substr(before.size());
    EXPECT_NE(added.find("\tdisconnected\t100.64.0.7\tQuest 3S after 6s"), std::string::npos)
        << added;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_TRUE(active_sessions(folder).empty());
  }
}

// The technical log on a disk that cannot take more: records are lost, the
// program goes on, and what the file held stays, rotations included.
TEST(LogDiskFaults, RecordsThatCannotBeWrittenCostNothingStored) {
  for (const auto fault : {DiskFault::full, DiskFault::read_only}) {
    SCOPED_TRACE(fault_name(fault));
    test::SmallDisk disk(256u << 10);
    TQR_SKIP_WITHOUT(disk);
    LogSettings settings;
    settings.file = disk / "host.log";
    settings.max_bytes = 20000;
    settings.backups = 2;
    setup_logging(settings);
    for (int i = 0; i < 100; ++i) spdlog::info("before the fault, record {}", i);
    spdlog::default_logger()->flush();
    std::map<std::string, std::string> stored;
    for (const auto& entry : fs::directory_iterator(disk.path())) {
      stored[entry.path().filename().string()] = test::read_file(entry.path());
    }
    if (fault == DiskFault::read_only) {
      // A disk with a file open for writing cannot turn read-only: the log
      // is opened again on it, as at the next start.
      spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
      break_disk(disk, fault);
      EXPECT_NO_THROW(setup_logging(settings));
    } else {
      break_disk(disk, fault);
    }
    for (int i = 0; i < 600; ++i) spdlog::info("during the fault, record {}", i);
    spdlog::default_logger()->flush();
    mend_disk(disk, fault);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
    // Every record written before is still somewhere among the files.
    std::string all;
    for (const auto& entry : fs::directory_iterator(disk.path())) {
      if (entry.path().filename() != "filler") all += test::read_file(entry.path());
    }
    for (const auto& [name, content] : stored) {
      for (int i = 0; i < 100; ++i) {
        const std::string record = "before the fault, record " + std::to_string(i) + "\n";
        if (content.find(record) != std::string::npos) {
          EXPECT_NE(all.find(record), std::string::npos) << name << ": " << record;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tqr::app
