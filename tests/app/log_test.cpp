/*
 * Checks how the log settings are read from the environment and what ends up in the log files on
 * disk. The environment tests are plain tables run through one loop, while the file tests share a
 * fixture that points spdlog's process-wide default logger at a temporary folder, logs through the
 * ordinary spdlog calls and reads the files back. Because that logger is global, a test that
 * clears the folder or starts a second log must first swap in a logger without sinks. The rotation
 * tests measure the length of one record and derive the size limit from it.
 */
#include "app/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>

#include "app/log_sink.h"
#include "support/temp_dir.h"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tqr::app {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;

TEST(IntFromEnv, ReadsPositiveDecimalsAndFallsBackOtherwise) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t expected;
  };
  // Blanks around the number, a plus sign and leading zeros are accepted, so "0012" gives 12.
  // Zero, negative, partly numeric and too large values give the fallback instead of being clamped
  // or cut short.
  const Case cases[] = {
      {nullptr, 8000000},
      {"", 8000000},
      {"0", 8000000},
      {"-5", 8000000},
      {"abc", 8000000},
      {"12abc", 8000000},
      {"  4096  ", 4096},
      {"\t77\n", 77},
      {"+7", 7},
      {"1.5", 8000000},
      {"0x10", 8000000},
      {"   ", 8000000},
      {"99999999999999999999999", 8000000},
      {"0012", 12},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARVOK_QUEST_LOG_BYTES", c.value);
    EXPECT_EQ(int_from_env("TARVOK_QUEST_LOG_BYTES", 8000000), c.expected)
        << "value: " << (c.value ? c.value : "(unset)");
  }
}

TEST(LogLevel, NamesAreTrimmedAndCaseInsensitive) {
  struct Case {
    const char* value;
    bool verbose;
    int expected;
  };
  // The verbose flag wins over the variable: "ERROR" with verbose gives 10, not 40. An unknown
  // name such as "loud" gives 20, the same as an unset variable, while "notset" is a known name
  // and gives 0.
  const Case cases[] = {
      {nullptr, false, 20}, {"", false, 20},      {"warning", false, 30},  {" Warn ", false, 30},
      {"DEBUG", false, 10}, {"error", false, 40}, {"critical", false, 50}, {"fatal", false, 50},
      {"notset", false, 0}, {"loud", false, 20},  {"ERROR", true, 10},     {"info", false, 20},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARVOK_QUEST_LOG_LEVEL", c.value);
    EXPECT_EQ(log_level_from_env(c.verbose), c.expected)
        << "value: " << (c.value ? c.value : "(unset)") << " verbose " << c.verbose;
  }
}

// Installs the log into a temporary folder and removes the logger again so the
// file is closed before the folder goes.
class LogFileTest : public ::testing::Test {
 protected:
  void install(std::int64_t max_bytes, std::int64_t backups, int level = 10) {
    LogSettings settings;
    settings.file = dir_ / "host.log";
    settings.max_bytes = max_bytes;
    settings.backups = backups;
    settings.level = level;
    setup_logging(settings);
  }
  // Runs before the fixture's members are destroyed, so the logger is replaced while dir_ still
  // exists.
  void TearDown() override { spdlog::set_default_logger(std::make_shared<spdlog::logger>("null")); }
  std::string log_text(const std::string& name = "host.log") { return read_file(dir_ / name); }

  TempDir dir_;
};

TEST_F(LogFileTest, RecordHasTimeLevelNameAndMessage) {
  install(DEFAULT_LOG_BYTES, DEFAULT_LOG_BACKUPS);
  spdlog::info("Listening on {}", "10.0.0.7:45830");
  spdlog::warn("careful");
  spdlog::debug("details");
  spdlog::error("broken");
  spdlog::critical("worse");
  const std::regex record(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO Listening on 10\.0\.0\.7:45830|WARNING careful|DEBUG details|ERROR broken|CRITICAL worse)\n)");
  std::string text = log_text();
  const auto records =
      std::distance(std::sregex_iterator(text.begin(), text.end(), record), std::sregex_iterator());
  EXPECT_EQ(records, 5) << text;
  // Removing the matched records must leave nothing, which catches stray text between them that
  // the count alone would miss.
  EXPECT_EQ(std::regex_replace(text, record, ""), "") << "unexpected text in:\n" << text;
}

TEST_F(LogFileTest, LevelFiltersLowerRecords) {
  install(DEFAULT_LOG_BYTES, DEFAULT_LOG_BACKUPS, 30);
  spdlog::info("quiet");
  spdlog::warn("loud");
  const auto text = log_text();
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  EXPECT_NE(text.find("WARNING loud"), std::string::npos);
}

TEST_F(LogFileTest, ErrorDetailsFollowOnTheNextLine) {
  install(DEFAULT_LOG_BYTES, DEFAULT_LOG_BACKUPS);
  log_error_details(spdlog::level::err, "Client error from 10.0.0.7:5000",
                    std::runtime_error("boom"));
  const auto text = log_text();
  EXPECT_NE(text.find("ERROR Client error from 10.0.0.7:5000\nstd::runtime_error: boom\n"),
            std::string::npos)
      << text;
}

TEST_F(LogFileTest, RotatesBeforeTheRecordThatWouldReachTheLimit) {
  // Every record is the same length, so with a limit of three records a file
  // holds two: the third would make it reach the limit.
  auto record = [](int n) { return "record-" + std::to_string(n); };
  // Writes a single record just to learn its length in bytes, time and line break included.
  install(0, 0);
  spdlog::info(record(0));
  const auto one = static_cast<std::int64_t>(log_text().size());
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
  // The next install appends to an existing file, so a leftover record 0 would count towards the
  // limit and shift the rotations.
  std::filesystem::remove(dir_ / "host.log");

  // With limit 3 * one, records 1 and 2 fill the file to 2 * one and record 3 would bring it to
  // the limit, so it starts a new file. Seven records make the groups 1-2, 3-4, 5-6 and 7; with
  // two backups the group 1-2 is dropped.
  install(3 * one, 2);
  for (int n = 1; n <= 7; ++n) spdlog::info(record(n));
  auto holds = [&](const std::string& file, std::vector<int> records) {
    const auto text = log_text(file);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, records.size()) << file << ":\n" << text;
    for (int r : records) EXPECT_NE(text.find(record(r)), std::string::npos) << file;
  };
  holds("host.log", {7});
  holds("host.log.1", {5, 6});
  holds("host.log.2", {3, 4});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "host.log.3"));
}

#if defined(__linux__)
// Sets or clears the file system's append-only attribute (what "chattr +a"
// does): the file can still be opened for appending and written, but not
// renamed or deleted, as "host.log" on Windows while another process (a
// --diagnostics run) has it open. Needs a file system that keeps the attribute
// and the right to set it; returns the error otherwise.
std::error_code set_append_only(const std::filesystem::path& file, bool on) {
  // Opened for reading because Linux refuses a plain write open on an append-only file, which
  // would make the attribute impossible to clear here.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  int flags = 0;
  std::error_code result;
  // The current flags are read first so that setting or clearing the one bit keeps the others.
  // Errors are stored before close, which may change errno.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    result = {errno, std::generic_category()};
  } else {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) result = {errno, std::generic_category()};
  }
  ::close(fd);
  return result;
}
#endif

// A rotation that cannot rename keeps every backup and every record, keeps
// writing to "host.log", and is done at a later record once the obstacle has gone.
TEST_F(LogFileTest, RotationThatCannotRenameLosesNothingAndIsRetried) {
  namespace fs = std::filesystem;
  struct Obstacle {
    const char* name;
    // Puts the obstacle in place; an error means this system cannot make it.
    std::function<std::error_code(const fs::path& dir)> make;
    std::function<void(const fs::path& dir)> clear;
  };
  const Obstacle obstacles[] = {
#if defined(__linux__)
    {"host.log cannot be renamed",
     [](const fs::path& dir) { return set_append_only(dir / "host.log", true); },
     [](const fs::path& dir) { set_append_only(dir / "host.log", false); }},
#endif
    {"the oldest backup cannot be deleted",
     [](const fs::path& dir) {
       // A folder with content can be neither removed by a plain delete nor replaced by renaming a
       // file onto it.
       fs::remove(dir / "host.log.3");
       fs::create_directories(dir / "host.log.3" / "in-use");
       return std::error_code();
     },
     [](const fs::path& dir) { fs::remove_all(dir / "host.log.3"); }},
  };
  // The ending keeps a search for one number from matching a longer one, as "record-10" would
  // inside "record-100".
  auto record = [](int n) { return "record-" + std::to_string(n) + "-end"; };
  install(0, 0);
  spdlog::info(record(10));
  const auto one = static_cast<std::int64_t>(log_text().size());
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));

  std::vector<std::string> not_made;
  for (const auto& obstacle : obstacles) {
    SCOPED_TRACE(obstacle.name);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    for (int n = 1; n <= 3; ++n)
      test::write_file(dir_ / ("host.log." + std::to_string(n)),
                       "backup-" + std::to_string(n) + "\n");
    install(3 * one, 3);  // two records per file
    // These two records bring host.log to one record below the limit, and the file has to exist
    // before an obstacle can be put on it.
    spdlog::info(record(10));
    spdlog::info(record(11));
    if (const auto error = obstacle.make(dir_.path())) {
      spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
      // A case that cannot be set up is noted and passed over, so the remaining ones still run;
      // the skip is reported after the loop.
      not_made.push_back(std::string(obstacle.name) + ": " + error.message());
      continue;
    }
    // Each of these would rotate.
    for (int n = 12; n < 20; ++n) spdlog::info(record(n));

    std::string everything;
    // All regular files are joined, since the promise is that nothing is lost, not which file
    // holds it.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.is_regular_file()) everything += read_file(entry.path());
    for (int n = 1; n <= 2; ++n)
      EXPECT_NE(everything.find("backup-" + std::to_string(n)), std::string::npos) << n;
    // When host.log.3 is a folder, the obstacle itself deleted the third backup, so its text
    // cannot be expected.
    if (!fs::is_directory(dir_ / "host.log.3")) {
      EXPECT_NE(everything.find("backup-3"), std::string::npos);
    }
    for (int n = 10; n < 20; ++n) EXPECT_NE(everything.find(record(n)), std::string::npos) << n;
    EXPECT_NE(log_text().find(record(19)), std::string::npos) << "host.log is still written";

    obstacle.clear(dir_.path());
    int n = 20;
    // Logs until record 19, the last one written under the obstacle, shows up in the first backup,
    // with a bound so that a rotation that never comes fails the test instead of hanging it. The
    // increment runs before the check, so n ends one past the last record written.
    for (; n < 20 + RotatingLogSink::ROTATION_RETRY_RECORDS + 2 &&
           log_text("host.log.1").find(record(19)) == std::string::npos;
         ++n)
      spdlog::info(record(n));
    EXPECT_NE(log_text("host.log.1").find(record(19)), std::string::npos) << "rotated at last";
    // The record that rotated starts the new file.
    EXPECT_NE(log_text().find(record(n - 1)), std::string::npos);
    EXPECT_EQ(log_text().find(record(19)), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "host.log.0"));
    EXPECT_FALSE(fs::exists(dir_ / "host.log.4"));
    // The backups have moved up again, and host.log.3 is a file even where a folder stood before.
    for (int k = 2; k <= 3; ++k)
      EXPECT_TRUE(fs::is_regular_file(dir_ / ("host.log." + std::to_string(k)))) << k;
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
  }
  if (!not_made.empty()) {
    std::string list;
    for (const auto& item : not_made) list += "\n  " + item;
    GTEST_SKIP() << "obstacles this system cannot make, so those cases did not run:" << list;
  }
}

TEST_F(LogFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  test::write_file(dir_ / "host.log", std::string(90, 'x') + "\n");
  // The 91 bytes already there must count: starting from zero, the short new record would stay
  // below 100 and be appended without a rotation.
  install(100, 1);
  spdlog::info("next");  // 91 + ~30 bytes reaches 100: the old content rotates away first
  EXPECT_EQ(log_text("host.log.1"), std::string(90, 'x') + "\n");
  EXPECT_NE(log_text().find("INFO next"), std::string::npos);
}

}  // namespace
}  // namespace tqr::app
