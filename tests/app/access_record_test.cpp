/*
 * Checks the access record from both ends: record_access() appends lines to access.log, and
 * active_sessions() works out from the last lines who is connected. The writer tests match the raw
 * text or read it back through active_sessions(). Most reader tests write the log by hand, which
 * lets them cover short lines, other line breaks and broken bytes. Tests that need files make
 * their own TempDir, so no record carries over from one test to another.
 */
#include "app/access_record.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "support/temp_dir.h"

namespace tqr::app {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Splits at each LF and drops it. `start` ends one past the last LF: for "a", LF, "b" it is 2
// while the size is 3, so the check fails the test, though the lines found are still returned.
std::vector<std::string> complete_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the file must end with a line break";
  return lines;
}

// A missing peer is written as "unknown", the port does not appear in the line, and the two blanks
// after "12s" are cut.
TEST(RecordAccess, WritesFourTabSeparatedFieldsWithoutTrailingBlanks) {
  TempDir dir;
  record_access(dir.path(), "connected", Peer{"100.64.0.5", 51000}, "Quest using jpeg");
  record_access(dir.path(), "rejected", std::nullopt, "authentication failed");
  record_access(dir.path(), "blocked", Peer{"", 0});
  record_access(dir.path(), "disconnected", Peer{"100.64.0.5", 51000}, "Quest after 12s  ");

  const auto lines = complete_lines_of(read_file(dir / "access.log"));
  ASSERT_EQ(lines.size(), 4u);
  // Local time to the second with a numeric offset, as in 2024-03-05T14:07:09+01:00; a trailing
  // "Z" would not match.
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + "\tconnected\t100\\.64\\.0\\.5\tQuest using jpeg")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(stamp + "\trejected\tunknown\tauthentication failed")))
      << lines[1];
  // An empty detail leaves exactly two TABs: the line ends right after the address.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "\tblocked\tunknown"))) << lines[2];
  EXPECT_EQ(std::count(lines[2].begin(), lines[2].end(), '\t'), 2);
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(stamp + "\tdisconnected\t100\\.64\\.0\\.5\tQuest after 12s")))
      << lines[3];
}

TEST(RecordAccess, ControlCharactersInAClientNameCannotForgeASession) {
  TempDir dir;
  const std::string forged = "Quest\n2030-01-01T00:00:00+00:00\tconnected\t6.6.6.6\tGhost\r\x85";
  record_access(dir.path(), "connected", Peer{"100.64.0.5", 1}, forged + " using jpeg");
  record_access(dir.path(), "disconnected", Peer{"100.64.0.5", 1}, forged + " after 3s");

  // Two calls must give two lines. The real connect and disconnect then cancel out, so a session
  // still listed could only come from the forged text.
  EXPECT_EQ(complete_lines_of(read_file(dir / "access.log")).size(), 2u);
  EXPECT_TRUE(active_sessions(dir.path()).empty());
}

TEST(RecordAccess, C1ControlsBecomeBlanksButOtherTextIsKept) {
  TempDir dir;
  // The bytes c2 85 are one character, U+0085, and become one blank, not two. The check mark e2 9c
  // 93 contains bytes between 80 and 9f, so replacing single bytes instead of characters would
  // damage it.
  record_access(dir.path(), "connected", Peer{"10.0.0.7", 1}, "Zoë\xc2\x85Quest \xe2\x9c\x93");
  const auto sessions = active_sessions(dir.path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].detail, "Zoë Quest \xe2\x9c\x93");
}

TEST(RecordAccess, UnwritableFolderIsIgnored) {
  TempDir dir;
  // A plain file where the folder should be makes the write fail for every user, which a
  // permission bit would not do for root.
  write_file(dir / "not-a-folder", "x");
  EXPECT_NO_THROW(record_access(dir / "not-a-folder", "connected", std::nullopt, "x"));
}

// None of the three zones names a summer time, so the expected offsets hold on whatever date the
// test runs.
TEST(AccessTimestamp, CarriesTheLocalOffsetWithAColon) {
  struct Case {
    const char* tz;
    const char* offset;
  };
  // POSIX TZ strings count west as positive, so "XYZ-5:45" is five and three quarter hours east.
  const Case cases[] = {{"UTC0", "+00:00"}, {"EST5", "-05:00"}, {"NPT-5:45", "+05:45"}};
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    // Makes the C library take up the changed TZ before the stamp is built.
    tzset();
    const auto stamp = access_timestamp();
    ASSERT_EQ(stamp.size(), 25u) << stamp;
    // Date and time take the first 19 characters, as in "2024-03-05T14:07:09"; the other 6 of the
    // 25 are the offset.
    EXPECT_EQ(stamp.substr(19), c.offset) << c.tz;
  }
  // The last ScopedEnv is gone by now, so the library reads TZ again for the tests that follow.
  tzset();
}

// `expected` is compared in order, so a case also fixes how the sessions are sorted.
struct SessionCase {
  const char* name;
  std::string log;
  std::vector<AccessSession> expected;
};

// Without a detail its TAB is left out too, which is the form record_access() writes.
std::string line(const std::string& ts, const std::string& event, const std::string& address,
                 const std::string& detail = "") {
  return ts + "\t" + event + "\t" + address + (detail.empty() ? "" : "\t" + detail) + "\n";
}

TEST(ActiveSessions, FollowsConnectAndDisconnectPerAddress) {
  const std::string t1 = "2024-03-05T14:07:09+01:00", t2 = "2024-03-05T14:08:00+01:00",
                    t3 = "2024-03-05T14:09:00+01:00";
  std::string many_after;
  // These 200 lines fill the default window exactly, so the connect written before them is 201st
  // from the end and drops out.
  for (int i = 0; i < 200; ++i) many_after += line(t2, "rejected", "10.0.0.9", "x");

  // The cases call for a count of open connections per address. Connect, connect, disconnect gives
  // 1, 2, 1, so A stays listed with the newer time and detail; a second disconnect gives 0 and a
  // third changes nothing. In the sorting case B and A share t1, and B comes first because it was
  // entered first, although its later connect replaced the detail. The byte ff is not valid UTF-8
  // and comes back as U+FFFD, which is ef bf bd.
  const SessionCase cases[] = {
      {"A and B connect, A leaves",
       line(t1, "connected", "A", "Quest using jpeg") +
           line(t2, "connected", "B", "PC using h264") +
           line(t3, "disconnected", "A", "Quest after 1s"),
       {{"B", t2, "PC using h264"}}},
      {"a second connect replaces the first",
       line(t1, "connected", "A", "one") + line(t2, "connected", "A", "two"),
       {{"A", t2, "two"}}},
      {"a reconnect before the old connection ends stays listed",
       line(t1, "connected", "A", "Quest using jpeg") +
           line(t2, "connected", "A", "Quest using h264") +
           line(t3, "disconnected", "A", "Quest after 50s"),
       {{"A", t2, "Quest using h264"}}},
      {"every connection of an address ended",
       line(t1, "connected", "A", "one") + line(t2, "connected", "A", "two") +
           line(t3, "disconnected", "A", "one after 1s") +
           line(t3, "disconnected", "A", "two after 1s") + line(t3, "disconnected", "A", "x"),
       {}},
      {"disconnect of an unknown address changes nothing",
       line(t1, "connected", "A") + line(t2, "disconnected", "Z", "x after 1s"),
       {{"A", t1, ""}}},
      {"rejected and blocked lines are not sessions",
       line(t1, "rejected", "A", "authentication failed") + line(t1, "blocked", "A", "for 60s"),
       {}},
      {"older than the last 200 lines", line(t1, "connected", "A") + many_after, {}},
      {"short and empty lines are skipped",
       "garbage\n\n" + t1 + "\tconnected\n" + line(t1, "connected", "A"),
       {{"A", t1, ""}}},
      {"CR LF and lone CR end lines too",
       t1 + "\tconnected\tA\tx\r\n" + t2 + "\tconnected\tB\ty\r" + t3 + "\tdisconnected\tA\r\n",
       {{"B", t2, "y"}}},
      {"a partial last line is read with the fields it has",
       line(t1, "connected", "A") + t2 + "\tconnected\tB",
       {{"A", t1, ""}, {"B", t2, ""}}},
      {"sorted by since; equal times keep first-entry order",
       line(t3, "connected", "C") + line(t1, "connected", "B") + line(t1, "connected", "A") +
           line(t1, "connected", "B", "again"),
       {{"B", t1, "again"}, {"A", t1, ""}, {"C", t3, ""}}},
      {"undecodable bytes are replaced",
       line(t1, "connected", "A", "Qu\xffst"),
       {{"A", t1, "Qu\xef\xbf\xbdst"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "access.log", c.log);
    EXPECT_EQ(active_sessions(dir.path()), c.expected) << c.name;
  }
}

// A record far longer than the lines kept: only its end is read, in blocks
// whose boundaries fall anywhere, also between the CR and the LF of one line
// break. Exactly the last 200 lines count: a connection 201 lines back is gone,
// one 200 lines back is still there.
TEST(ActiveSessions, LongRecordKeepsExactlyTheLastLines) {
  const std::string t1 = "2024-03-05T14:07:09+01:00", t2 = "2024-03-05T14:08:00+01:00";
  const std::string filler_detail(60, 'f');
  TempDir dir;
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    auto row = [&](const std::string& event, const std::string& address,
                   const std::string& detail) {
      return t1 + "\t" + event + "\t" + address + "\t" + detail + eol;
    };
    std::string head;
    // Connects that never end: if the reader went back too far, these addresses would show up in
    // the result.
    for (int i = 0; i < 600; ++i)
      head += row("connected", "10.0.0." + std::to_string(i % 250), "x");
    head += row("connected", "OLD", "gone");
    head += row("connected", "KEEP", "kept");
    for (int i = 0; i < 198; ++i) head += row("rejected", "10.9.9.9", filler_detail);
    // The last line's length moves every block boundary across a whole filler
    // line, byte by byte where a boundary can split a CR LF pair.
    const std::size_t stride = eol == "\r\n" ? 1 : 5;
    // A filler line has 25 + 1 + 8 + 1 + 8 + 1 + 60 = 104 characters and a line break of one or
    // two. `extra` runs up to 110, so the boundaries move by more than one whole line.
    for (std::size_t extra = 0; extra <= filler_detail.size() + 50; extra += stride) {
      write_file(dir / "access.log",
                 head + t2 + "\tconnected\tLAST\t" + std::string(extra, 'z') + eol);
      const std::vector<AccessSession> expected = {{"KEEP", t1, "kept"},
                                                   {"LAST", t2, std::string(extra, 'z')}};
      // Stops at the first mismatch, since one wrong boundary would probably fail for many
      // lengths.
      ASSERT_EQ(active_sessions(dir.path()), expected) << "line break "
                                                       << (eol == "\n"   ? "LF"
                                                           : eol == "\r" ? "CR"
                                                                         : "CR LF")
                                                       << ", " << extra;
    }
  }
}

// A folder without a record and a folder that does not exist both give an empty list, not an
// error.
TEST(ActiveSessions, MissingFileMeansNobody) {
  TempDir dir;
  EXPECT_TRUE(active_sessions(dir.path()).empty());
  EXPECT_TRUE(active_sessions(dir / "absent").empty());
}

TEST(ActiveSessions, LimitCountsTheLastLines) {
  TempDir dir;
  write_file(dir / "access.log", line("t1", "connected", "A") + line("t2", "connected", "B"));
  // With a limit of 1 only B's line counts, so A is not listed although it never disconnected. The
  // stamps "t1" and "t2" are no dates, so the reader has to accept them as plain text.
  const auto last_one = active_sessions(dir.path(), 1);
  ASSERT_EQ(last_one.size(), 1u);
  EXPECT_EQ(last_one[0].address, "B");
}

}  // namespace
}  // namespace tqr::app
