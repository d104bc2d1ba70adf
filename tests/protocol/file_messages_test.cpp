/*
 * Checks the readers that turn the JSON payloads of file messages into plain values, and the
 * exceptions they raise instead. Payloads come from the matching writers or are spelled out by
 * hand, and each test compares the value read or the error text. Reading metadata needs no folder;
 * the value read can then be handed to an IncomingFile, which does the disk work.
 */
#include "protocol/file_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/handshake.h"
#include "protocol/json_payload.h"
#include "protocol/message_error.h"
#include "protocol/messages.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace tqr::protocol {
namespace {

using test::span_of;

namespace fs = std::filesystem;

// 32 lower-case hex digits, the form a transfer id must have; a short "ABC" is refused below.
const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string SHA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(FileMetaReading, ChecksTheDescriptionWithoutTouchingTheDisk) {
  std::string upper_sha = SHA;
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // char values.
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string payload;
    FileMeta meta;
  } cases[] = {
      {file_meta_payload(ID, "report.pdf", 1234, SHA), {ID, "report.pdf", 1234, SHA}},
      // The safe name and the lower-cased checksum are what a receiver starts from.
      {file_meta_payload(ID, "..\\..\\evil.exe", 0, upper_sha), {ID, "evil.exe", 0, SHA}},
      {file_meta_payload(ID, "big", MAX_FILE_BYTES, SHA), {ID, "big", MAX_FILE_BYTES, SHA}},
      {R"({"sha256":")" + SHA + R"(","size":"7","name":"a","id":")" + ID + R"(","x":1})",
       {ID, "a", 7, SHA}},
  };
  // The last row is written by hand: its keys are in another order, its size is the text "7" and
  // it has an extra member x. It still reads as size 7, with x ignored.
  for (const auto& c : cases) {
    EXPECT_EQ(read_file_meta(span_of(c.payload)), c.meta) << c.payload;
  }
}

TEST(FileMetaReading, RefusesInTheOrderOfTheChecks) {
  // Rows with two faults fix the order. "ABC" with size "huge" reports the id, size -1 without a
  // checksum reports the size, and ".." with checksum "abc" reports the checksum, so the name is
  // judged last. A negative size gives the same text as one above the limit.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {"[]", "MessageError: file metadata must be an object"},
      {"\"meta\"", "MessageError: file metadata must be an object"},
      {R"({"id":"ABC","size":"huge"})", "FileTransferError: invalid file transfer id"},
      {R"({"id":")" + ID + R"(","size":-1})",
       "FileTransferError: incoming file exceeds the 2 GiB safety limit"},
      {file_meta_payload(ID, "a", MAX_FILE_BYTES + 1, SHA),
       "FileTransferError: incoming file exceeds the 2 GiB safety limit"},
      {file_meta_payload(ID, "..", 1, "abc"), "FileTransferError: invalid incoming file checksum"},
      {file_meta_payload(ID, " . ", 1, SHA), "FileTransferError: invalid incoming file name"},
      {R"({"id":")" + ID + R"(","size":1.5})", "HandshakeError"},
      {"{", "parse error"},
  };
  for (const auto& c : cases) {
    // Stays "none" when nothing is thrown, which matches no expected text, so an accepted payload
    // fails the comparison.
    std::string got = "none";
    try {
      read_file_meta(span_of(c.payload));
    } catch (const MessageError& e) {
      EXPECT_EQ(e.type(), MSG_FILE_META);
      got = std::string("MessageError: ") + e.what();
    } catch (const FileTransferError& e) {
      got = std::string("FileTransferError: ") + e.what();
    } catch (const HandshakeError&) {
      got = "HandshakeError";
    } catch (const JsonPayloadError&) {
      got = "parse error";
    }
    EXPECT_EQ(got, c.error) << c.payload;
  }
}

TEST(FileMetaReading, ReceivesLikeTheMetadataObjectItCameFrom) {
  test::TempDir dir;
  const std::string content = "abc";
  // SHA-256 of the three bytes "abc". It has to be the real digest, because finish() checks the
  // received bytes against it.
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string payload = file_meta_payload(ID, "dir/abc.txt", content.size(), sha);
  IncomingFile file(read_file_meta(span_of(payload)), dir.path());
  EXPECT_EQ(file.transfer_id(), ID);
  EXPECT_EQ(file.name(), "abc.txt");
  EXPECT_EQ(file.size(), 3u);
  EXPECT_EQ(file.partial(), dir / (".abc.txt." + ID + ".part"));
  file.write(span_of(content));
  EXPECT_EQ(file.finish(ID), dir / "abc.txt");
  EXPECT_EQ(test::read_file(dir / "abc.txt"), content);
}

TEST(FileComplete, ReadsTheIdAsText) {
  EXPECT_EQ(read_file_complete(span_of(file_complete_payload(ID))).id, ID);
  // The reader does not judge the form of the id: a missing one reads as empty and the number 12
  // as "12". Comparing it with the running transfer is left to IncomingFile::finish().
  EXPECT_EQ(read_file_complete(span_of("{}")).id, "");
  EXPECT_EQ(read_file_complete(span_of(R"({"id":12})")).id, "12");
  try {
    read_file_complete(span_of("[\"" + ID + "\"]"));
    ADD_FAILURE() << "an array was read as a completion";
  } catch (const MessageError& e) {
    EXPECT_EQ(e.type(), MSG_FILE_COMPLETE);
    EXPECT_EQ(std::string(e.what()), "file completion must be an object");
  }
}

TEST(FileStatus, ReadsBackWhatTheHostWrites) {
  const std::string long_message(400, 'm');
  const struct {
    FileStatus sent;
    FileStatus read;  // the message is cut to 300 characters when written
  } cases[] = {
      {{ID, "accepted", "Receiving file", 0}, {ID, "accepted", "Receiving file", 0}},
      {{ID, "complete", "Saved to C:\\Users\\\xC3\xA9\\a.txt", MAX_FILE_BYTES},
       {ID, "complete", "Saved to C:\\Users\\\xC3\xA9\\a.txt", MAX_FILE_BYTES}},
      {{ID, "complete", long_message, 5}, {ID, "complete", long_message.substr(0, 300), 5}},
  };
  for (const auto& c : cases) {
    const std::string payload =
        file_status_payload(c.sent.id, c.sent.state, c.sent.message, c.sent.received);
    EXPECT_EQ(read_file_status(span_of(payload)), c.read) << payload;
  }
  // Absent members read as empty text and 0. The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(read_file_status(span_of(R"({"message":"x"})")), (FileStatus{"", "", "x", 0}));
  const struct {
    const char* payload;
    const char* text;
  } refused[] = {
      {"[]", "file status must be an object"},
      {R"({"received":"lots"})", "file status member \"received\" is not an integer"},
      {R"({"received":-3})", "file status member \"received\" is negative"},
  };
  for (const auto& c : refused) {
    try {
      read_file_status(span_of(c.payload));
      ADD_FAILURE() << c.payload;
    } catch (const MessageError& e) {
      // All three refusals share one kind; only the text tells them apart.
      EXPECT_EQ(e.kind(), MessageErrorKind::malformed_payload);
      EXPECT_EQ(std::string(e.what()), c.text) << c.payload;
    }
  }
}

}  // namespace
}  // namespace tqr::protocol
