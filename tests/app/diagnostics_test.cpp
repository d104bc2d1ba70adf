/*
 * Checks the ZIP archive that collect_diagnostics builds from a summary and the logs of two
 * folders, the user's configuration and the service's data. Each test lays out files in a
 * temporary folder, collects them and reads the archive back through libzip, comparing entry
 * names, order and contents. The configuration folder also holds a settings file and a private
 * key, which must stay out of the archive. The last test covers the timestamp and the default
 * archive path.
 */
#include "app/diagnostics.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <regex>
#include <sstream>

#include "app/text.h"
#include "support/lines.h"
#include "support/temp_dir.h"

namespace tqr::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

struct Entry {
  std::string name;
  std::string content;
  bool deflate = false;
};

// Every entry of a ZIP archive in stored order, read back through libzip.
std::vector<Entry> read_archive(const fs::path& path) {
  // ZIP_CHECKCONS asks libzip for stricter consistency checks, so a badly formed archive is
  // refused on opening.
  int code = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!archive) throw std::runtime_error("not a ZIP archive: " + std::to_string(code));
  std::vector<Entry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The name in stat belongs to the archive, so it is copied into a string before zip_close. The
    // content gets its full uncompressed size up front because zip_fread writes straight into it.
    Entry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method == ZIP_CM_DEFLATE};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    // A null file stops the condition before zip_fread is reached. A short read counts as a
    // failure too, so an entry is complete or the test fails.
    if (!file ||
        zip_fread(file, entry.content.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      throw std::runtime_error("cannot read " + entry.name);
    }
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

using test::lines_of;

class Diagnostics : public ::testing::Test {
 protected:
  // Declared first because members are initialised in this order and the paths below are built
  // from it.
  TempDir dir;
  fs::path config = dir / "UserConfig";
  // Only the path is set. SetUp doesn't create this folder, so each test decides whether it
  // exists.
  fs::path service = dir / "ProgramData" / "TarvokQuestRemote";
  fs::path archive = dir / "out.zip";

  void SetUp() override {
    fs::create_directories(config);
    // Written out of order on purpose, with files that are not logs beside them.
    write_file(config / "host.log.2", "older");
    write_file(config / "access.log", "access");
    write_file(config / "host.log", "current");
    write_file(config / "secure-service.log", "service events");
    write_file(config / "host.log.1", "old");
    write_file(config / "config.json", "{\"secret\": 1}");
    write_file(config / "host-key.pem", "KEY");
  }
};

// The full list of names is compared, so any extra file, such as config.json, host-key.pem or
// devices.json, would fail it. The last part of each folder's path becomes the prefix inside the
// archive.
TEST_F(Diagnostics, LogsOfBothFoldersInOrderEveryEntryDeflated) {
  fs::create_directories(service);
  write_file(service / "host.log", "machine-wide");
  write_file(service / "devices.json", "[]");
  EXPECT_EQ(collect_diagnostics(config, archive, {}, service), archive);

  const auto entries = read_archive(archive);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{
                                   "summary.txt", "UserConfig/host.log", "UserConfig/host.log.1",
                                   "UserConfig/host.log.2", "UserConfig/access.log",
                                   "UserConfig/secure-service.log", "TarvokQuestRemote/host.log"}));
  for (const auto& e : entries) EXPECT_TRUE(e.deflate) << e.name;
  EXPECT_EQ(entries[1].content, "current");
  EXPECT_EQ(entries[3].content, "older");
  EXPECT_EQ(entries[6].content, "machine-wide");
}

TEST_F(Diagnostics, MissingServiceFolderLeavesOnlyTheConfigurationLogs) {
  const auto entries = read_archive(collect_diagnostics(config, archive, {}, dir / "absent"));
  // The summary and the five logs from SetUp make six. A service folder that doesn't exist adds
  // nothing and is no error.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries.front().name, "summary.txt");
  for (std::size_t i = 1; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].name.rfind("UserConfig/", 0), 0u) << entries[i].name;
}

TEST_F(Diagnostics, FoldersOfTheSameNameKeepBothSetsOfLogs) {
  // The defaults: both folders are called "TarvokQuestRemote".
  const fs::path same = dir / "AppData" / "TarvokQuestRemote";
  fs::create_directories(same);
  fs::create_directories(service);
  write_file(same / "host.log", "user");
  write_file(service / "host.log", "machine");
  const auto entries = read_archive(collect_diagnostics(same, archive, {}, service));
  // Without the "-service" suffix both logs would be stored as TarvokQuestRemote/host.log. Only
  // the service folder's prefix changes.
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"summary.txt", "TarvokQuestRemote/host.log",
                                      "TarvokQuestRemote-service/host.log"}));
  EXPECT_EQ(entries[2].content, "machine");
}

TEST_F(Diagnostics, SummaryHasItsEightLinesWithTheVideoTools) {
  // An empty optional leaves the video_tools callback unset, while an empty report comes from a
  // callback that found nothing. Both have to give the same two lines.
  struct Case {
    std::optional<VideoToolsReport> tools;
    std::string ffmpeg;
    std::string encoder;
  } cases[] = {
      {std::nullopt, "ffmpeg: not found", "encoder: none"},
      {VideoToolsReport{}, "ffmpeg: not found", "encoder: none"},
      {VideoToolsReport{"/opt/ffmpeg/bin/ffmpeg", "libx264"}, "ffmpeg: /opt/ffmpeg/bin/ffmpeg",
       "encoder: libx264"},
  };
  for (const auto& c : cases) {
    DiagnosticsTools tools;
    // The lambda refers to the current case, which outlives the call to collect_diagnostics in the
    // same pass of the loop.
    if (c.tools) tools.video_tools = [&] { return *c.tools; };
    const auto entries = read_archive(collect_diagnostics(config, archive, tools, dir / "absent"));
    const std::string& summary = entries.at(0).content;
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(summary.back(), '\n');
    const auto lines = lines_of(summary);
    // Stops here on a wrong count, since the checks below index lines up to 7.
    ASSERT_EQ(lines.size(), 8u) << summary;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Tarvok Remote diagnostics \d{8}-\d{6})")))
        << lines[0];
    // The version is spelled out, so this line has to change together with the host's version.
    EXPECT_EQ(lines[1], "host version: 0.4.28");
    EXPECT_EQ(lines[2].rfind("machine: ", 0), 0u);
    EXPECT_GT(lines[2].size(), std::string("machine: ").size());
    EXPECT_EQ(lines[3].rfind("os: Linux ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("runtime: ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], c.ffmpeg);
    EXPECT_EQ(lines[6], c.encoder);
    EXPECT_EQ(lines[7], "config dir: " + path_to_utf8(config));
  }
}

TEST_F(Diagnostics, ArchiveIsReplacedWholeOrNotWrittenAtAll) {
  write_file(archive, "an older archive");
  // The result isn't compared: read_archive throws if the old text is still there, and an uncaught
  // exception fails the test.
  read_archive(collect_diagnostics(config, archive, {}, dir / "absent"));  // replaced: readable

  const fs::path nowhere = dir / "no-such-folder" / "out.zip";
  // The parent folder is missing, and collecting has to report that instead of creating it.
  EXPECT_THROW(collect_diagnostics(config, nowhere, {}, dir / "absent"), std::runtime_error);
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST(DiagnosticsNames, TimestampAndDefaultPath) {
  std::tm fields{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and appears as "03" in the
  // timestamp.
  fields.tm_year = 2024 - 1900;
  fields.tm_mon = 2;
  fields.tm_mday = 5;
  fields.tm_hour = 14;
  fields.tm_min = 7;
  fields.tm_sec = 9;
  // -1 lets mktime work out whether daylight saving applies. The fields are local time, and the
  // timestamp has to give back the same local 14:07:09.
  fields.tm_isdst = -1;
  EXPECT_EQ(diagnostics_timestamp(std::mktime(&fields)), "20240305-140709");
  TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string().c_str());
  EXPECT_EQ(default_diagnostics_path("20240305-140709"),
            tmp / "TarvokRemote-diagnostics-20240305-140709.zip");
}

}  // namespace
}  // namespace tqr::app
