#include "app/json_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/time.h>
#endif

#include "platform/line_break.h"
#include "support/temp_dir.h"

namespace tqr::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Expected texts are written with "\n"; files use the platform's line break.
std::string with_line_breaks(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += platform::LINE_BREAK;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(PrettyJsonTest, MatchesTheFileFormByteForByte) {
  ordered_json doc;
  doc["zeta"] = 1;  // insertion order, not alphabetical
  doc["alpha"] = -2;
  doc["ratio"] = 0.5;
  doc["flags"] = {true, false, nullptr};
  doc["empty_list"] = ordered_json::array();
  doc["empty_object"] = ordered_json::object();
  doc["nested"] = {{"list", {1, {{"k", "v"}}, ordered_json::array()}}, {"n", 3}};
  doc["text"] = "quote\" backslash\\ slash/ tab\t newline\n cr\r bell\x07 del\x7f end";
  doc["unicode"] = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";  // café € 😀
  doc["caf\xc3\xa9"] = "key escaped too";

  const std::string expected = with_line_breaks(
      "{\n"
      "  \"zeta\": 1,\n"
      "  \"alpha\": -2,\n"
      "  \"ratio\": 0.5,\n"
      "  \"flags\": [\n"
      "    true,\n"
      "    false,\n"
      "    null\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_object\": {},\n"
      "  \"nested\": {\n"
      "    \"list\": [\n"
      "      1,\n"
      "      {\n"
      "        \"k\": \"v\"\n"
      "      },\n"
      "      []\n"
      "    ],\n"
      "    \"n\": 3\n"
      "  },\n"
      "  \"text\": \"quote\\\" backslash\\\\ slash/ tab\\t newline\\n cr\\r bell\\u0007 del\x7f "
      "end\",\n"
      "  \"unicode\": \"caf\\u00e9 \\u20ac \\ud83d\\ude00\",\n"
      "  \"caf\\u00e9\": \"key escaped too\"\n"
      "}");
  EXPECT_EQ(pretty_json(doc), expected);
}

TEST(PrettyJsonTest, EmptyAndScalarDocuments) {
  EXPECT_EQ(pretty_json(ordered_json::object()), "{}");
  EXPECT_EQ(pretty_json(ordered_json::array()), "[]");
  EXPECT_EQ(pretty_json(ordered_json::array({1, 2})), with_line_breaks("[\n  1,\n  2\n]"));
  EXPECT_EQ(pretty_json("x"), "\"x\"");
}

TEST(PrettyJsonTest, RefusesTextThatIsNotUtf8) {
  ordered_json doc;
  doc["bad"] = std::string(
      "a\xff"
      "b");
  EXPECT_THROW(pretty_json(doc), std::invalid_argument);
}

TEST(PrettyJsonTest, ReadsBackAsTheSameDocument) {
  ordered_json doc;
  doc["text"] = "line\nbreak \xe2\x82\xac \xf0\x9f\x98\x80 \x01";
  doc["list"] = {1, 2.25, "three"};
  EXPECT_EQ(ordered_json::parse(pretty_json(doc)), doc);
}

class AtomicJsonWriteTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(AtomicJsonWriteTest, CreatesFoldersAndWritesThePrettyForm) {
  const fs::path target = dir_ / "a" / "b" / "settings.json";
  ordered_json doc;
  doc["name"] = "value";
  atomic_json_write(target, doc);
  EXPECT_EQ(test::read_file(target), with_line_breaks("{\n  \"name\": \"value\"\n}"));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "settings.json.tmp"));
}

TEST_F(AtomicJsonWriteTest, ReplacesTheFileInsteadOfRewritingIt) {
  const fs::path target = dir_ / "config.json";
  test::write_file(target, "old");
  // A second name for the old file: an in-place rewrite would change what it
  // shows, a replace by rename leaves it alone.
  fs::create_hard_link(target, dir_ / "old-link");
  // A leftover temporary file from an interrupted write is simply overwritten.
  test::write_file(dir_ / "config.json.tmp", "stale leftover that is longer than the new text");

  atomic_json_write(target, ordered_json::object());

  EXPECT_EQ(test::read_file(target), "{}");
  EXPECT_EQ(test::read_file(dir_ / "old-link"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(AtomicJsonWriteTest, AFailedReplaceLeavesNoTemporaryFile) {
  // The target is a folder with something in it, so the rename must fail.
  const fs::path target = dir_ / "taken";
  test::write_file(target / "inside", "x");
  EXPECT_THROW(atomic_json_write(target, ordered_json::object()), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir_ / "taken.tmp"));
  EXPECT_EQ(test::read_file(target / "inside"), "x");
}

// A signal with a handler (the program's own, or a fuzzer's timer) interrupts
// the kernel's copy of a damaged file: the copy is made all the same, whole, and
// nothing is reported as lost.
TEST(KeepDamagedCopyTest, ASignalDuringTheCopyDoesNotFailIt) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals";
#else
  test::TempDir dir;
  const fs::path file = dir / "devices.json";
  std::string text(32 << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('a' + i % 26);
  test::write_file(file, text);

  struct sigaction alarm_handler {};
  alarm_handler.sa_handler = [](int) {};
  sigemptyset(&alarm_handler.sa_mask);
  alarm_handler.sa_flags = 0;  // no SA_RESTART: an interrupted call returns EINTR
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGALRM, &alarm_handler, &before), 0);
  itimerval every{{0, 100}, {0, 100}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  std::vector<std::string> failures;
  std::vector<fs::path> copies;
  for (int i = 0; i < 5; ++i) {
    std::error_code error;
    const fs::path copy = keep_damaged_copy(file, error);
    if (error) failures.push_back(error.message());
    if (!copy.empty()) copies.push_back(copy);
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before, nullptr);

  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(copies.size(), 5u);
  for (const auto& copy : copies) EXPECT_TRUE(test::read_file(copy) == text) << copy;
#endif
}

}  // namespace
}  // namespace tqr::app
