/*
 * Runs a real host with test clients over a connection and checks file transfer in both
 * directions, from the bytes on disk to the log lines. For receiving, a client sends metadata,
 * chunks and a completion, and the test compares the host's status messages and incoming folder
 * with what was sent. For sending, the host reads a file on its own loop while the test, or one
 * thread per client, drains the connection; the returned future gives the number of clients that
 * got the whole file, or rethrows the error. Large files need a reader running before that future
 * is waited for, as the host cannot finish while a client's buffers are full.
 */
#include "host/file_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "host/blocking.h"
#include "host/client_record.h"
#include "host_fixture.h"
#include "transfer_helpers.h"

namespace tqr::host {
namespace {

namespace fs = std::filesystem;
using test::AuthOptions;
using test::HostFixture;
using test::Json;
using test::TestClient;

// A host whose incoming folder lies in its own temporary home.
struct TransferFixture {
  TransferFixture() : home_env("HOME", home.path().c_str()) {}

  // Connects and logs in with the host's own pairing key. The device name matters to callers
  // because the host's log lines name the client by it. A refused login is recorded as a failure,
  // but the client is still returned, since a fatal assertion cannot be used in a function that
  // returns a value.
  std::unique_ptr<TestClient> client(const std::string& device = "Quest 3S") {
    auto c = host.connect();
    AuthOptions options;
    options.pairing_key = host.config->pairing_key();
    options.device = device;
    const Json ok = c->authenticate(options);
    EXPECT_EQ(ok["type"], "auth_ok");
    return c;
  }
  fs::path incoming() const { return home / "Downloads" / "Tarvok Remote Incoming"; }

  // The order of these three members matters: the folder must exist before HOME can point to it,
  // and HOME must be set before the host is constructed. Destruction runs the other way, so the
  // host is gone before HOME is restored and the folder object is destroyed.
  test::TempDir home;
  test::ScopedEnv home_env;
  HostFixture host;
};

// Gives a null value when the connection ends first; its dump is "null", which equals no expected
// status.
Json status_of(TestClient& client) {
  const auto frame = client.read_message_of(protocol::MSG_FILE_STATUS);
  if (!frame) return Json();
  return Json::parse(frame->text());
}

// Receives the next file the host sends, with the code the viewer uses, into
// `folder`; its saved path, or none when the connection ended first. With
// `leave_early`, closes the connection after the first chunk.
fs::path receive_sent_file(TestClient& client, const fs::path& folder, bool leave_early = false) {
  const auto meta = client.read_message_of(protocol::MSG_FILE_META);
  if (!meta) return {};
  protocol::IncomingFile file(Json::parse(meta->text()), folder);
  for (;;) {
    // Other message types, such as desktop pictures, fall through both branches below and are
    // skipped.
    auto frame = client.read_message();
    if (!frame) return {};
    if (frame->type == protocol::MSG_FILE_CHUNK) {
      file.write(frame->payload);
      if (leave_early) {
        client.close();
        // The file object is destroyed here without finish having been called, so the caller can
        // check that an abandoned transfer leaves nothing in the folder.
        return {};
      }
    } else if (frame->type == protocol::MSG_FILE_COMPLETE) {
      return file.finish(Json::parse(frame->text())["id"].get<std::string>());
    }
  }
}

TEST(HostFileReceive, SavesFilesOfEverySizeAndReportsThem) {
  TransferFixture f;
  auto client = f.client();
  // The sizes cover no chunk at all, exactly one full chunk, and a length that is no multiple of a
  // chunk. The last entry repeats an earlier name on purpose, so the order of the entries matters.
  const struct {
    std::string name;
    std::size_t size;
  } files[] = {{"empty.txt", 0},
               {"one-chunk.bin", protocol::FILE_CHUNK_BYTES},
               {"odd.bin", 3 * 1048576 + 12345},
               {"..\\..\\evil.exe", 10},
               {"CON.txt", 3},
               {"odd.bin", 7}};
  // Same order as the files above. Folder parts written with backslashes are dropped, a name that
  // Windows reserves for a device gets an underscore in front, and a name already taken gets a
  // number before its extension.
  const std::string saved_names[] = {"empty.txt", "one-chunk.bin", "odd.bin",
                                     "evil.exe",  "_CON.txt",      "odd (1).bin"};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const std::string content = test::pattern_bytes(files[i].size, static_cast<unsigned>(i));
    const std::string id = test::send_file_from_client(*client, files[i].name, content);
    const Json accepted = status_of(*client);
    // Comparing the dumps checks the whole object, so an extra field fails as well as a wrong one.
    // The count is 0 even though the client has already written the whole file: this status
    // answers the metadata, not the chunks.
    EXPECT_EQ(
        accepted.dump(),
        Json({{"id", id}, {"state", "accepted"}, {"message", "Receiving file"}, {"received", 0}})
            .dump());
    const Json complete = status_of(*client);
    const fs::path saved = f.incoming() / saved_names[i];
    EXPECT_EQ(complete["state"], "complete");
    EXPECT_EQ(complete["message"], "Saved to " + saved.string());
    EXPECT_EQ(complete["received"], files[i].size);
    EXPECT_EQ(test::read_file(saved), content) << saved;
  }
  // One entry per file sent shows that the second odd.bin did not replace the first and that no
  // partial files stayed behind.
  EXPECT_EQ(test::folder_listing(f.incoming()).size(), std::size(files));
  const std::string log = f.host.log_text();
  // The size is that of the first odd.bin: 3 * 1048576 = 3145728, plus 12345 gives 3158073.
  EXPECT_NE(log.find("Receiving odd.bin (3158073 bytes) from Quest 3S"), std::string::npos);
  EXPECT_NE(log.find("Received file from Quest 3S: " + (f.incoming() / "empty.txt").string()),
            std::string::npos);
}

// Every refused transfer ends the connection and leaves the incoming folder empty.
TEST(HostFileReceive, RefusalsCloseTheConnectionAndLeaveNothing) {
  // Smaller than the chunk limit, so the cases below can send all of it as a single chunk.
  const std::string content = test::pattern_bytes(100000);
  const std::string sha = test::sha256_of(content);
  auto meta = [&](const std::string& id) {
    return protocol::file_meta_payload(id, "data.bin", content.size(), sha);
  };
  // Each case has the messages to send and the text the host must log. An empty error marks the
  // case where the client itself leaves, so no refusal is expected.
  const struct {
    const char* what;
    std::function<void(TestClient&)> send;
    std::string error;
  } cases[] = {
      {"chunk without metadata",
       [&](TestClient& c) { c.send_message(protocol::MSG_FILE_CHUNK, std::string("abc")); },
       "file chunk received without metadata"},
      {"completion without metadata",
       [&](TestClient& c) {
         c.send_message(protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload("00"));
       },
       "file completion received without metadata"},
      {"metadata not an object",
       [&](TestClient& c) { c.send_message(protocol::MSG_FILE_META, std::string("[1]")); },
       "file metadata must be an object"},
      {"upper-case id",
       [&](TestClient& c) {
         // The id has 32 hexadecimal digits and the rest of the metadata is valid, which leaves
         // the letter case as the only reason to refuse it.
         c.send_message(protocol::MSG_FILE_META, meta("ABCDEF0123456789ABCDEF0123456789"));
       },
       "invalid file transfer id"},
      {"more than declared",
       [&](TestClient& c) {
         c.send_message(protocol::MSG_FILE_META, meta(app::random_hex_id()));
         c.send_message(protocol::MSG_FILE_CHUNK, content);
         // The declared 100000 bytes have all arrived by now, so this single byte makes 100001.
         c.send_message(protocol::MSG_FILE_CHUNK, std::string("x"));
       },
       "incoming file is larger than declared"},
      {"completion too early",
       [&](TestClient& c) {
         const std::string id = app::random_hex_id();
         c.send_message(protocol::MSG_FILE_META, meta(id));
         c.send_message(protocol::MSG_FILE_CHUNK, content.substr(0, 500));
         c.send_message(protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload(id));
       },
       "incoming file is incomplete"},
      {"wrong checksum",
       [&](TestClient& c) {
         const std::string id = app::random_hex_id();
         // The checksum has the right length and the size is true, so the transfer gets through
         // every chunk and can fail only when the finished content is compared.
         c.send_message(
             protocol::MSG_FILE_META,
             protocol::file_meta_payload(id, "data.bin", content.size(), std::string(64, 'a')));
         c.send_message(protocol::MSG_FILE_CHUNK, content);
         c.send_message(protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload(id));
       },
       "incoming file checksum mismatch"},
      {"second metadata before completion",
       [&](TestClient& c) {
         c.send_message(protocol::MSG_FILE_META, meta(app::random_hex_id()));
         c.send_message(protocol::MSG_FILE_CHUNK, content.substr(0, 500));
         c.send_message(protocol::MSG_FILE_META, meta(app::random_hex_id()));
       },
       "another incoming file is still active"},
      {"chunk over 256 KiB",
       [&](TestClient& c) {
         c.send_message(protocol::MSG_FILE_META, meta(app::random_hex_id()));
         // One byte over the limit. It is also more than the 100000 bytes declared, so the
         // expected error shows that the payload limit is applied before the file's own size
         // check.
         c.send_message(protocol::MSG_FILE_CHUNK, std::string(protocol::FILE_CHUNK_BYTES + 1, 'x'));
       },
       "client payload too large"},
      {"status from a client",
       [&](TestClient& c) { c.send_message(protocol::MSG_FILE_STATUS, std::string("{}")); },
       "unexpected client message"},
      {"disconnect in the middle",
       [&](TestClient& c) {
         c.send_message(protocol::MSG_FILE_META, meta(app::random_hex_id()));
         c.send_message(protocol::MSG_FILE_CHUNK, content.substr(0, 500));
         c.close();
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new host for each case, so that the folder starts empty and the log cannot hold an error
    // from an earlier case.
    TransferFixture f;
    auto client = f.client();
    try {
      c.send(*client);
    } catch (const std::runtime_error& e) {
      // The host may refuse and close (a reset, with the rest unread) before
      // the client has written everything; the refusal is checked below.
      EXPECT_FALSE(c.error.empty()) << c.what << ": " << e.what();
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(client->wait_closed()) << c.what;
    }
    // The client can see the connection close before the host has finished with the session, so
    // the folder is looked at only once the host counts no clients.
    EXPECT_TRUE(f.host.wait_for_clients(0)) << c.what;
    EXPECT_TRUE(test::folder_listing(f.incoming()).empty()) << c.what;
    if (!c.error.empty()) {
      EXPECT_NE(f.host.log_text().find(c.error), std::string::npos) << c.what;
    }
  }
}

TEST(HostFileSend, EveryClientInTurnAndADisconnectDoesNotStopTheOthers) {
  TransferFixture f;
  test::TempDir source;
  // 16781537 bytes, which is 64 full chunks and one of 4321 bytes: too much to disappear into
  // socket buffers before the third client leaves.
  const std::string content = test::pattern_bytes(16 * 1048576 + 4321, 7);
  test::write_file(source / "big file.bin", content);

  auto first = f.client("First");
  auto second = f.client("Second");
  auto third = f.client("Third");
  ASSERT_TRUE(f.host.wait_for_clients(3));
  // With little room on the receiving side, the host still has most of the file to send when this
  // client closes after one chunk.
  third->set_receive_buffer(16384);

  test::TempDir one, two, three;
  fs::path saved_one, saved_two;
  // The readers start before the send and run side by side, so no client has to wait for the test
  // to finish reading another. The saved paths are read only after the joins.
  std::thread t1([&] { saved_one = receive_sent_file(*first, one.path()); });
  std::thread t2([&] { saved_two = receive_sent_file(*second, two.path()); });
  std::thread t3([&] { receive_sent_file(*third, three.path(), true); });

  auto sent =
      f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), source / "big file.bin");
  // Only clients that received the whole file are counted; the one that left does not turn the
  // result into an error.
  EXPECT_EQ(sent.get(), 2u);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(saved_one, one / "big file.bin");
  // Comparing to a bool keeps a failure from printing megabytes of binary content.
  EXPECT_EQ(test::read_file(saved_one) == content, true);
  EXPECT_EQ(test::read_file(saved_two) == content, true);
  EXPECT_TRUE(test::folder_listing(three.path()).empty());
  const std::string log = f.host.log_text();
  EXPECT_NE(log.find("Sent file " + (source / "big file.bin").string() + " to First"),
            std::string::npos);
  EXPECT_NE(log.find("Could not send " + (source / "big file.bin").string() + " to Third"),
            std::string::npos);
}

// The send reports how far it has come over all clients, and what goes out is
// the file as it was measured: bytes appended while it is sent stay home.
TEST(HostFileSend, ProgressCoversEveryClientAndAFileThatGrowsGoesOutAsMeasured) {
  TransferFixture f;
  test::TempDir source;
  // 786449 bytes: three full chunks of 262144 and a last one of 17.
  const std::string content = test::pattern_bytes(3 * protocol::FILE_CHUNK_BYTES + 17, 3);
  const fs::path path = source / "growing.bin";
  test::write_file(path, content);
  auto first = f.client("First");
  auto second = f.client("Second");
  ASSERT_TRUE(f.host.wait_for_clients(2));

  test::TempDir one, two;
  fs::path saved_one, saved_two;
  std::thread t1([&] { saved_one = receive_sent_file(*first, one.path()); });
  std::thread t2([&] { saved_two = receive_sent_file(*second, two.path()); });

  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;  // loop thread only until joined
  auto progress = [&](std::uint64_t sent, std::uint64_t total) {
    // The first call comes after the file was measured and while most of it is still unread. The
    // temporary stream is closed at the end of the statement, so the extra bytes are in the file
    // before the send goes on.
    if (steps.empty()) {
      std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100000, 'G');
    }
    steps.emplace_back(sent, total);
  };
  // The path and the callback are locals that the coroutine uses from the loop thread; waiting for
  // the future below keeps them alive long enough.
  auto sent = boost::asio::co_spawn(f.host.io, f.host.host->send_file_to_clients(path, progress),
                                    boost::asio::use_future);
  EXPECT_EQ(sent.get(), 2u);
  t1.join();
  t2.join();
  EXPECT_TRUE(test::read_file(saved_one) == content);
  EXPECT_TRUE(test::read_file(saved_two) == content);

  // Measured size times two clients, 1572898 bytes, without the 100000 appended ones.
  const std::uint64_t total = 2 * content.size();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().first, total);
  std::uint64_t last = 0;
  // The sent count runs on from one client to the next instead of starting again: 262144, 524288,
  // 786432, 786449 for the first, then 1048593 and so on up to the total.
  for (const auto& [bytes, all] : steps) {
    EXPECT_EQ(all, total);
    EXPECT_GE(bytes, last);
    last = bytes;
  }
  // One step per chunk: four chunks for each client.
  EXPECT_EQ(steps.size(), 8u);
}

// A file that shrinks while it goes out cannot be finished: the send ends with
// that error and the client that holds part of it is let go.
TEST(HostFileSend, AFileThatShrinksMeanwhileEndsTheSendAndTheConnectionHoldingPartOfIt) {
  TransferFixture f;
  test::TempDir source;
  const fs::path path = source / "shrinking.bin";
  test::write_file(path, test::pattern_bytes(3 * protocol::FILE_CHUNK_BYTES, 5));
  auto client = f.client();
  ASSERT_TRUE(f.host.wait_for_clients(1));
  test::TempDir received;
  // Neither a path nor empty, so the check at the end fails if the reader never reached a result.
  fs::path saved = "(still receiving)";
  // The reader must catch here, because an exception leaving a thread's function would terminate
  // the whole test program.
  std::thread reader([&] {
    try {
      saved = receive_sent_file(*client, received.path());
    } catch (const std::exception&) {
      saved.clear();  // the host closed the connection
    }
  });
  auto progress = [&](std::uint64_t sent, std::uint64_t) {
    // Cuts the file to 10 bytes once the first chunk is out, so the second chunk, due at offset
    // 262144, has nothing left to read.
    if (sent == protocol::FILE_CHUNK_BYTES) fs::resize_file(path, 10);
  };
  auto sending = boost::asio::co_spawn(f.host.io, f.host.host->send_file_to_clients(path, progress),
                                       boost::asio::use_future);
  try {
    sending.get();
    ADD_FAILURE() << "the send was reported whole";
  } catch (const protocol::FileTransferError& e) {
    EXPECT_STREQ(e.what(), "shrinking.bin changed while it was being sent");
  }
  // The join has to come before saved is read, as the other thread writes it.
  reader.join();
  EXPECT_TRUE(saved.empty()) << saved;
  EXPECT_TRUE(f.host.wait_for_clients(0));
  EXPECT_TRUE(test::folder_listing(received.path()).empty());
}

TEST(HostFileSend, EmptyFileAndRefusedPaths) {
  TransferFixture f;
  test::TempDir source;
  test::write_file(source / "empty", "");
  auto client = f.client();
  ASSERT_TRUE(f.host.wait_for_clients(1));
  auto sent = f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), source / "empty");
  // This file is small enough to be read on the test's own thread, after the send was submitted
  // and before its result is fetched.
  const auto meta = client->read_message_of(protocol::MSG_FILE_META);
  ASSERT_TRUE(meta);
  const Json m = Json::parse(meta->text());
  EXPECT_EQ(m["size"], 0);
  EXPECT_EQ(m["sha256"], test::sha256_of(""));
  // No chunk for an empty file: the next file message completes it (the
  // desktop's pictures may come in between).
  auto complete = client->read_message();
  while (complete && complete->type != protocol::MSG_FILE_CHUNK &&
         complete->type != protocol::MSG_FILE_COMPLETE) {
    complete = client->read_message();
  }
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->type, protocol::MSG_FILE_COMPLETE);
  EXPECT_EQ(sent.get(), 1u);

  // Refused paths do not throw from the submit call; the error is stored in the future and comes
  // out of get.
  auto folder = f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), source.path());
  try {
    folder.get();
    ADD_FAILURE() << "a folder was sent";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "select a regular file");
  }
  auto missing =
      f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), source / "missing");
  EXPECT_THROW(missing.get(), fs::filesystem_error);
}

TEST(HostFileSend, TwoFilesAtOnceReachAClientOneAfterTheOther) {
  TransferFixture f;
  test::TempDir source;
  // Several chunks each, so that a second file could slip in between them.
  const std::string first = test::pattern_bytes(5 * protocol::FILE_CHUNK_BYTES + 99, 3);
  const std::string second = test::pattern_bytes(4 * protocol::FILE_CHUNK_BYTES + 7, 4);
  test::write_file(source / "first.bin", first);
  test::write_file(source / "second.bin", second);
  auto client = f.client();
  ASSERT_TRUE(f.host.wait_for_clients(1));

  // Both sends are submitted before the client reads anything. The first file takes six chunks and
  // the second five, so they compete for the same connection.
  auto one =
      f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), source / "first.bin");
  auto two =
      f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), source / "second.bin");
  // The client receives as the viewer does, one file at a time: a second
  // MSG_FILE_META before the first one's MSG_FILE_COMPLETE would fail it.
  test::TempDir received;
  // Keyed by name, so the test does not depend on which file arrives first, only on their not
  // being mixed.
  std::map<std::string, std::string> saved;  // name -> content
  std::unique_ptr<protocol::IncomingFile> incoming;
  while (saved.size() < 2) {
    auto frame = client->read_message();
    ASSERT_TRUE(frame) << "a transfer stalled";
    switch (frame->type) {
      case protocol::MSG_FILE_META:
        ASSERT_FALSE(incoming) << "a second file began before the first one was complete";
        incoming =
            std::make_unique<protocol::IncomingFile>(Json::parse(frame->text()), received.path());
        break;
      case protocol::MSG_FILE_CHUNK:
        ASSERT_TRUE(incoming);
        incoming->write(frame->payload);
        break;
      case protocol::MSG_FILE_COMPLETE: {
        ASSERT_TRUE(incoming);
        const auto path = incoming->finish(Json::parse(frame->text())["id"].get<std::string>());
        saved[path.filename().string()] = test::read_file(path);
        // Clearing the pointer is what lets the next metadata message pass the assertion above;
        // until then a second file counts as an interruption.
        incoming.reset();
        break;
      }
      default:
        break;  // video, keepalives
    }
  }
  // The results are fetched only after both files were read, since this same thread has to empty
  // the connection for the sends to finish.
  EXPECT_EQ(one.get(), 1u);
  EXPECT_EQ(two.get(), 1u);
  EXPECT_TRUE(saved["first.bin"] == first);
  EXPECT_TRUE(saved["second.bin"] == second);
}

TEST(HostFileSend, AFileThatCannotBeOpenedSendsNothing) {
  TransferFixture f;
  test::TempDir source;
  auto client = f.client();
  ASSERT_TRUE(f.host.wait_for_clients(1));
  // The client list is fetched on the host's loop thread, which may be changing it; with one
  // client connected, the front entry is the one wanted.
  const auto record = f.host.on_loop([&] { return f.host.host->client_snapshot().front(); });
  // Resolved and hashed, then gone before it is sent.
  const OutgoingFile gone{source / "gone.txt", "gone.txt", 5, test::sha256_of("hello")};
  auto sending = boost::asio::co_spawn(
      f.host.io, send_file_to_client(*record->connection, f.host.host->workers().slow, gone),
      boost::asio::use_future);
  EXPECT_THROW(sending.get(), fs::filesystem_error);

  // The next file message the client sees belongs to the file sent after it.
  test::write_file(source / "next.txt", "next");
  auto next =
      f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), source / "next.txt");
  std::optional<test::ReceivedFrame> frame;
  // Skips pictures and other traffic by type number. Had the failed send let out its metadata,
  // that message would stop the loop first and the name check below would find gone.txt.
  do {
    frame = client->read_message();
    ASSERT_TRUE(frame);
  } while (frame->type < protocol::MSG_FILE_META || frame->type > protocol::MSG_FILE_COMPLETE);
  ASSERT_EQ(frame->type, protocol::MSG_FILE_META);
  EXPECT_EQ(Json::parse(frame->text())["name"], "next.txt");
  EXPECT_EQ(next.get(), 1u);
}

}  // namespace
}  // namespace tqr::host
