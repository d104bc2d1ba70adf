/*
 * Exercises the receiving side of a file transfer against real temporary folders. A sent name is
 * first reduced to a harmless one, then a free destination is picked, and the content goes into a
 * hidden partial file that finish() moves into place once id, size and checksum agree. The order
 * of calls is construct, write() any number of times, then finish() with the same id; leaving out
 * finish() discards the partial file. The helpers build matching metadata and list a folder, so a
 * test can show exactly what a transfer left on disk.
 */
#include "protocol/file_transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "app/secure_random.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace tqr::protocol {
namespace {

using test::span_of;

namespace fs = std::filesystem;
using test::TempDir;

// Computes the expected checksum directly with OpenSSL, apart from the hashing under test.
// EVP_Digest sets length to 32 for SHA-256, so the result has 64 hex digits even though the buffer
// has room for the largest digest.
std::string sha_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return app::to_hex_lower(digest, length);
}

// Describes content truthfully, so a test that wants a refusal must send other bytes or another
// id. Each call draws a new id, which keeps the partial names of two transfers of one name apart.
Json meta(const std::string& name, const std::string& content) {
  return Json{{"id", app::random_hex_id()},
              {"name", name},
              {"size", content.size()},
              {"sha256", sha_hex(content)}};
}

// Directory iteration has no fixed order, hence the sort before comparing. Names starting with a
// dot are listed too, so a forgotten partial file shows up. A missing folder counts as empty.
std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SafeIncomingName, KeepsOnlyAHarmlessFinalName) {
  const std::string long_name = std::string(300, 'a');
  const struct {
    std::string sent;
    std::string saved;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"C:\\Windows\\system.ini", "system.ini"},
      {"/etc/passwd", "passwd"},
      {"C:evil.txt", "evil.txt"},
      {"\\\\server\\share\\doc.txt", "doc.txt"},
      {"  notes.txt . . ", "notes.txt"},
      {long_name, std::string(180, 'a')},
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
      // Characters Windows refuses, and a stream name through ":".
      {"a<b>c\"d|e?f*g.txt", "a_b_c_d_e_f_g.txt"},
      {"file.txt:hidden", "file.txt_hidden"},
      {"tab\there\x01.txt", "tab_here_.txt"},
      // Invisible format characters: a RIGHT-TO-LEFT OVERRIDE that would show
      // "invoice\u202Etxt.exe" as "invoiceexe.txt", isolates, marks, a zero
      // width space and a line separator.
      {"invoice\u202Etxt.exe", "invoice_txt.exe"},
      {"a\u2066b\u2069\u200Fc\u200Bd\u2028.txt", "a_b__c_d_.txt"},
      // Windows device names, with or without an extension, in any case.
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt9", "_lpt9"},
      {"AUX .txt", "_AUX .txt"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
  };
  // Some pairs mark where a rule stops. "C:evil.txt" loses its drive prefix, but the colon in
  // "file.txt:hidden" only becomes "_". COM1 is a device name and gets a leading "_", while COM10
  // and "console" are left alone. A refused character turns into one "_" however many bytes it
  // has: U+202E takes three in UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(safe_incoming_name(c.sent), c.saved) << c.sent;
  }
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string EMOJI = "\xF0\x9F\x98\x80";  // U+1F600: 4 bytes, 2 UTF-16 units
const std::string E_ACUTE = "\xC3\xA9";        // 2 bytes, 1 UTF-16 unit

TEST(SafeIncomingName, LongNamesLeaveRoomForThePartialNameInTheSystemsUnits) {
  using platform::FileNameUnits;
  // The limit is 208 units for the whole name, counted in the unit given. With ".txt" kept, 204
  // remain for the stem: 102 emoji at 2 UTF-16 units each, or 51 at 4 bytes each. For "notes."
  // plus emoji, 202 bytes remain after the first 6, and 50 emoji use 200 of them; the last 2 bytes
  // stay unused because half a character is not kept.
  const struct {
    std::string sent;
    FileNameUnits units;
    std::string saved;
  } cases[] = {
      // 224 UTF-16 units: the stem is cut to 204 so that name and suffix take 208.
      {repeat(EMOJI, 110) + ".txt", FileNameUnits::utf16_units, repeat(EMOJI, 102) + ".txt"},
      // 444 bytes: the stem is cut to 204 bytes.
      {repeat(EMOJI, 110) + ".txt", FileNameUnits::utf8_bytes, repeat(EMOJI, 51) + ".txt"},
      // Within both limits: as sent.
      {std::string(180, 'a'), FileNameUnits::utf8_bytes, std::string(180, 'a')},
      {std::string(180, 'a'), FileNameUnits::utf16_units, std::string(180, 'a')},
      {repeat(E_ACUTE, 180), FileNameUnits::utf16_units, repeat(E_ACUTE, 180)},
      {repeat(E_ACUTE, 180), FileNameUnits::utf8_bytes, repeat(E_ACUTE, 104)},
      // No suffix, or one too long to keep: cut at the end, never inside a character.
      {repeat(EMOJI, 105), FileNameUnits::utf16_units, repeat(EMOJI, 104)},
      {"notes." + repeat(EMOJI, 60), FileNameUnits::utf8_bytes, "notes." + repeat(EMOJI, 50)},
      // A cut that ends on a blank drops it, as any trailing blank.
      {repeat(E_ACUTE, 104) + " " + repeat(EMOJI, 10), FileNameUnits::utf8_bytes,
       repeat(E_ACUTE, 104)},
  };
  for (const auto& c : cases) {
    // The same sent name appears with both units, so a failure needs the unit as well as the
    // length to identify its row.
    SCOPED_TRACE(::testing::Message()
                 << c.sent.size() << " bytes, "
                 << (c.units == FileNameUnits::utf8_bytes ? "bytes" : "UTF-16"));
    EXPECT_EQ(safe_incoming_name(c.sent, c.units), c.saved);
  }
}

TEST(SafeIncomingName, RefusesNamesThatNameNothing) {
  // Taking the text after the last separator is not enough: "\\server\share" would then give
  // "share", yet it names only a network share. With a file after it, as in the first table, the
  // same prefix is simply dropped.
  for (const std::string sent :
       {"", "   ", ". . ..", ".", "..", "dir/", "C:", "\\\\server\\share", "a/..", "C:\\"}) {
    try {
      safe_incoming_name(sent);
      ADD_FAILURE() << "accepted '" << sent << "'";
    } catch (const FileTransferError& e) {
      EXPECT_STREQ(e.what(), "invalid incoming file name");
    }
  }
}

TEST(AvailableDestination, NumbersBeforeTheLastSuffix) {
  TempDir dir;
  const struct {
    std::string name;
    std::string next;
  } cases[] = {
      {"report.pdf", "report (1).pdf"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {".profile", ".profile (1)"},
      {"README", "README (1)"},
  };
  for (const auto& c : cases) {
    // The first call returns the plain name because nothing has it yet. It only proposes a path,
    // so the test writes the file itself to make the name taken before asking again.
    EXPECT_EQ(available_destination(dir.path(), c.name), dir / c.name);
    test::write_file(dir / c.name, "x");
    EXPECT_EQ(available_destination(dir.path(), c.name), dir / c.next);
    test::write_file(dir / c.next, "x");
  }
  // By now "report.pdf" and "report (1).pdf" both exist from the loop, so the count moves on to 2.
  EXPECT_EQ(available_destination(dir.path(), "report.pdf"), dir / "report (2).pdf");
}

TEST(AvailableDestination, GivesUpAfter9999) {
  TempDir dir;
  test::write_file(dir / "a.txt", "");
  // Together with the plain "a.txt" this takes up all 10000 candidates, so the search has to end
  // in an error.
  for (int n = 1; n <= 9999; ++n) test::write_file(dir / ("a (" + std::to_string(n) + ").txt"), "");
  try {
    available_destination(dir.path(), "a.txt");
    ADD_FAILURE() << "no error";
  } catch (const FileTransferError& e) {
    EXPECT_STREQ(e.what(), "too many files with the same name");
  }
}

TEST(FileSha256, MatchesTheWholeFileAcrossReadSizes) {
  TempDir dir;
  // The sizes cover no data, a single byte, exactly one full read, and two full reads followed by
  // a short one of 17 bytes.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, FILE_HASH_READ_BYTES, FILE_HASH_READ_BYTES * 2 + 17}) {
    std::string content(size, '\0');
    // Varies the bytes with their position instead of using a constant fill. The cast keeps the
    // low 8 bits: at i = 9 the sum is 279 + 1 = 280, stored as 24.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + i / 7);
    test::write_file(dir / "f", content);
    EXPECT_EQ(file_sha256(dir / "f"), sha_hex(content)) << size;
  }
  EXPECT_EQ(file_sha256(dir / "f").size(), 64u);
  // A file that cannot be opened surfaces as a filesystem error, not as a FileTransferError, so
  // callers have to expect both types.
  EXPECT_THROW(file_sha256(dir / "missing"), fs::filesystem_error);
}

TEST(IncomingFile, ReceivesIntoAHiddenPartialThenMovesIntoPlace) {
  TempDir dir;
  // Neither level of this path has been created, so the constructor must make the folders before
  // it can open the partial file.
  const fs::path folder = dir / "Downloads" / "Tarvok Remote Incoming";
  const std::string content = "hello, file";
  Json m = meta("../greeting.txt", content);
  std::string upper = m["sha256"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m["sha256"] = upper;  // an upper-case checksum is accepted
  IncomingFile file(m, folder);
  EXPECT_EQ(file.destination(), folder / "greeting.txt");
  EXPECT_EQ(file.partial(), folder / (".greeting.txt." + m["id"].get<std::string>() + ".part"));
  // The partial file is there before the first write(), so a transfer that receives nothing still
  // has a file to move or delete.
  EXPECT_TRUE(fs::exists(file.partial()));
  file.write(span_of(content.substr(0, 5)));
  file.write(span_of(content.substr(5)));
  EXPECT_EQ(file.finish(m["id"].get<std::string>()), folder / "greeting.txt");
  EXPECT_EQ(test::read_file(folder / "greeting.txt"), content);
  // Only the final name is left, which shows that the partial file was moved rather than copied.
  EXPECT_EQ(listing(folder), std::vector<fs::path>{"greeting.txt"});
}

TEST(IncomingFile, RefusesBadMetadataInOrder) {
  TempDir dir;
  const std::string id = app::random_hex_id();
  const std::string sha(64, 'a');
  const struct {
    Json metadata;
    std::string error;
  } cases[] = {
      {Json{{"id", "ABCDEF0123456789ABCDEF0123456789"}, {"size", -5}}, "invalid file transfer id"},
      {Json{{"id", id.substr(1)}, {"name", "a"}, {"size", 1}, {"sha256", sha}},
       "invalid file transfer id"},
      {Json{{"id", id}, {"name", "a"}, {"sha256", sha}},
       "incoming file exceeds the 2 GiB safety limit"},
      {Json{{"id", id}, {"name", "a"}, {"size", MAX_FILE_BYTES + 1}, {"sha256", sha}},
       "incoming file exceeds the 2 GiB safety limit"},
      {Json{{"id", id}, {"name", ".."}, {"size", 1}, {"sha256", sha.substr(1)}},
       "invalid incoming file checksum"},
      {Json{{"id", id}, {"name", "a"}, {"size", 1}, {"sha256", std::string(64, 'g')}},
       "invalid incoming file checksum"},
      {Json{{"id", id}, {"name", " . "}, {"size", 1}, {"sha256", sha}},
       "invalid incoming file name"},
      {Json{{"id", id}, {"size", 1}, {"sha256", sha}}, "invalid incoming file name"},
  };
  // The order matches the checks on the message payload. The upper-case id is reported although
  // its size is negative too, and the short checksum wins over the name "..". A missing size falls
  // under the size limit error, and a missing name under the name error.
  for (const auto& c : cases) {
    try {
      IncomingFile file(c.metadata, dir.path());
      ADD_FAILURE() << "accepted " << c.metadata.dump();
    } catch (const FileTransferError& e) {
      EXPECT_EQ(e.what(), c.error) << c.metadata.dump();
    }
  }
  // A size that is not a number is a format error of its own.
  EXPECT_ANY_THROW(
      IncomingFile(Json{{"id", id}, {"name", "a"}, {"size", "big"}, {"sha256", sha}}, dir.path()));
  // Every refusal above came from the constructor, and none of them left a partial file behind.
  EXPECT_TRUE(listing(dir.path()).empty());

  // Exactly 2 GiB is allowed (nothing is written here, so this costs no disk).
  IncomingFile largest(Json{{"id", id}, {"name", "big"}, {"size", MAX_FILE_BYTES}, {"sha256", sha}},
                       dir.path());
  EXPECT_EQ(largest.size(), MAX_FILE_BYTES);
}

TEST(IncomingFile, EveryRefusalLeavesNothingBehind) {
  const std::string content = "0123456789";
  const struct {
    const char* what;
    std::function<void(IncomingFile&, const std::string& id)> steps;
    std::string error;
  } cases[] = {
      {"more than declared",
       [&](IncomingFile& f, const std::string&) { f.write(span_of(content + "!")); },
       "incoming file is larger than declared"},
      {"short",
       [&](IncomingFile& f, const std::string& id) {
         // Four of the ten declared bytes, so the missing length is noticed at finish(); the
         // oversized case before it fails already in write().
         f.write(span_of(content.substr(0, 4)));
         f.finish(id);
       },
       "incoming file is incomplete"},
      {"other bytes",
       [&](IncomingFile& f, const std::string& id) {
         // The same ten digits reversed: the length fits, so only the checksum can reveal the
         // difference.
         f.write(span_of(std::string("9876543210")));
         f.finish(id);
       },
       "incoming file checksum mismatch"},
      {"other id",
       [&](IncomingFile& f, const std::string&) {
         f.write(span_of(content));
         // The content is complete and correct here, so the new random id is the sole reason for
         // refusal.
         f.finish(app::random_hex_id());
       },
       "file transfer id changed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Json m = meta("data.bin", content);
    {
      IncomingFile file(m, dir.path());
      try {
        c.steps(file, m["id"].get<std::string>());
        ADD_FAILURE() << c.what;
      } catch (const FileTransferError& e) {
        EXPECT_EQ(e.what(), c.error) << c.what;
      }
      // The refused write offered 11 bytes against 10 declared, and the count must not include
      // them.
      EXPECT_EQ(file.received() <= content.size(), true);
      // The destructor runs right after this at the end of the block, so cleaning up twice has to
      // be harmless. The listing is checked only after both.
      file.abort();
    }
    EXPECT_TRUE(listing(dir.path()).empty()) << c.what;
  }
}

TEST(IncomingFile, EmptyFileAndAbandonedTransfer) {
  TempDir dir;
  const Json empty = meta("empty.txt", "");
  IncomingFile file(empty, dir.path());
  // No write() is needed when the declared size is 0: nothing received already equals what was
  // announced.
  EXPECT_EQ(file.finish(empty["id"].get<std::string>()), dir / "empty.txt");
  EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);

  {
    IncomingFile abandoned(meta("half.bin", "abcdef"), dir.path());
    abandoned.write(span_of(std::string("abc")));
  }  // going away without finish() deletes the partial file
  EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"empty.txt"});
}

TEST(IncomingFile, ALongNameArrivesAndEveryNameItsTransferUsesFitsTheDisk) {
  TempDir dir;  // a real folder on the machine's own file system (ext4 here)
  const std::string content = "smile";
  const Json first = meta(repeat(EMOJI, 110) + ".txt", content);
  IncomingFile file(first, dir.path());
  // On a system that counts bytes, the name takes 208 and the partial form adds 39: a leading dot,
  // another dot, 32 id digits and ".part". That makes 247.
  EXPECT_LE(file.partial().filename().string().size(), platform::MAX_FILE_NAME_UNITS);
  file.write(span_of(content));
  const fs::path saved = file.finish(first["id"].get<std::string>());
  EXPECT_EQ(test::read_file(saved), content);

  // The same name again is numbered, and still fits.
  const Json second = meta(repeat(EMOJI, 110) + ".txt", content);
  IncomingFile again(second, dir.path());
  again.write(span_of(content));
  const fs::path numbered = again.finish(second["id"].get<std::string>());
  EXPECT_NE(numbered, saved);
  EXPECT_EQ(test::read_file(numbered), content);

  // The longest partial name a transfer of this name can need: numbered 9999.
  const std::string name = saved.filename().string();
  const std::string stem = name.substr(0, name.rfind('.'));
  // The dot, 204 bytes of stem, " (9999)", ".txt", a dot, 32 id digits and ".part" add up to 254
  // bytes, just inside the 255 that ext4 allows. Raising the 208 limit by more than one would
  // break this case.
  const fs::path longest = dir / ("." + stem + " (9999).txt." + app::random_hex_id() + ".part");
  // Creating the file is the check itself, since the file system refuses a name that is too long.
  EXPECT_NO_THROW(platform::ExclusiveFile::create(longest));
}

TEST(IncomingFile, NeverReplacesAFileThatAppearedMeanwhile) {
  TempDir dir;
  const std::string content = "new contents";
  const Json m = meta("report.pdf", content);
  IncomingFile file(m, dir.path());
  // Confirms that the plain name was chosen at the start, before the user's file appears;
  // otherwise the test would not reach the late conflict.
  ASSERT_EQ(file.destination(), dir / "report.pdf");
  test::write_file(dir / "report.pdf", "the user's own file");
  file.write(span_of(content));
  // finish() must look for a free name again instead of relying on the destination chosen by the
  // constructor.
  EXPECT_EQ(file.finish(m["id"].get<std::string>()), dir / "report (1).pdf");
  EXPECT_EQ(test::read_file(dir / "report.pdf"), "the user's own file");
  EXPECT_EQ(test::read_file(dir / "report (1).pdf"), content);
}

TEST(IncomingFile, TwoTransfersOfOneNameBothArrive) {
  TempDir dir;
  const Json a = meta("same.txt", "first");
  const Json b = meta("same.txt", "second");
  IncomingFile first(a, dir.path());
  IncomingFile second(b, dir.path());  // both chose "same.txt" at their start
  first.write(span_of(std::string("first")));
  second.write(span_of(std::string("second")));
  // The name goes to whichever transfer finishes first, not to the one that started first, so the
  // earlier transfer ends up numbered.
  EXPECT_EQ(second.finish(b["id"].get<std::string>()), dir / "same.txt");
  EXPECT_EQ(first.finish(a["id"].get<std::string>()), dir / "same (1).txt");
  EXPECT_EQ(test::read_file(dir / "same.txt"), "second");
  EXPECT_EQ(test::read_file(dir / "same (1).txt"), "first");
}

TEST(FilePayloads, CompactAsciiWithKeysInOrder) {
  EXPECT_EQ(file_meta_payload("ab", "caf\xc3\xa9.txt", 5, "00"),
            R"({"id":"ab","name":"caf\u00e9.txt","size":5,"sha256":"00"})");
  EXPECT_EQ(file_complete_payload("ab"), R"({"id":"ab"})");
  EXPECT_EQ(file_status_payload("ab", "accepted", "Receiving file", 0),
            R"({"id":"ab","state":"accepted","message":"Receiving file","received":0})");
  EXPECT_EQ(Json::parse(file_status_payload("ab", "complete", std::string(400, 'x'), 9))["message"]
                .get<std::string>()
                .size(),
            300u);
}

}  // namespace
}  // namespace tqr::protocol
