// Files to and from the host when something goes wrong on the way: a peer that
// dies at any point of a transfer, a disk too small for the file, a file that
// takes the chosen name meanwhile. Whatever happens, nothing partial stays in
// the incoming folder, nothing already there is replaced or cut, the host says
// what happened, and the next connection works.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "host/file_transfer.h"
#include "host_fixture.h"
#include "protocol/file_transfer.h"
#include "support/small_disk.h"
#include "support/transfer_cuts.h"
#include "transfer_helpers.h"

namespace tqr::host {
namespace {

namespace fs = std::filesystem;
using test::AuthOptions;
using test::HostFixture;
using test::Json;
using test::TestClient;

// How many transfers a seeded run cuts; TQR_FAULT_TRANSFERS asks for more (or
// fewer), TQR_FAULT_SEED for another table.
unsigned fault_setting(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return static_cast<unsigned>(std::strtoul(value, nullptr, 10));
}

// A host whose incoming folder is under `home` (a small disk, or a folder of
// its own).
struct FaultHost {
  explicit FaultHost(const fs::path& home_dir) : home(home_dir), home_env("HOME", home_dir) {}

  std::unique_ptr<TestClient> client(const std::string& device = "Quest 3S") {
    auto c = host.connect();
    AuthOptions options;
    options.pairing_key = host.config->pairing_key();
    options.device = device;
    EXPECT_EQ(c->authenticate(options)["type"], "auth_ok");
    return c;
  }
  fs::path incoming() const { return home / "Downloads" / "Tarvok Remote Incoming"; }

  // A new connection sends a small file, which arrives whole. `others`: the
  // clients connected meanwhile.
  void expect_next_connection_works(const std::string& why, std::size_t others = 0) {
    auto c = client("Next");
    const std::string content = test::pattern_bytes(5000, 99);
    test::send_file_from_client(*c, "next.txt", content);
    Json complete;
    for (int i = 0; i < 2; ++i) {
      const auto frame = c->read_message_of(protocol::MSG_FILE_STATUS);
      ASSERT_TRUE(frame) << why;
      complete = Json::parse(frame->text());
    }
    ASSERT_EQ(complete["state"], "complete") << why;
    const fs::path saved = complete["message"].get<std::string>().substr(9);  // "Saved to "
    EXPECT_EQ(test::read_file(saved), content) << why;
    c->close();
    ASSERT_TRUE(host.wait_for_clients(others)) << why;
    fs::remove(saved);
  }

  fs::path home;
  test::ScopedEnv home_env;
  HostFixture host;
};

using test::TransferCut;

// Sends `content` as `name` and dies at `cut`.
void send_until_cut(TestClient& client, const std::string& name, const std::string& content,
                    TransferCut cut, std::mt19937& random) {
  try {
    const std::string bytes = test::transfer_until_cut(name, content, cut, random());
    if (!bytes.empty()) client.send_raw(bytes);
  } catch (const std::runtime_error&) {
    // The host may have refused already; it is checked below.
  }
  client.abort();
}

// The figures of this table are in the note: by default 32 transfers, four of
// each cut point, random sizes from empty to a little over three chunks,
// half of them under the name of a file already in the folder.
TEST(HostTransferFaults, ASenderKilledAtAnyPointLeavesNothingPartialAndReplacesNothing) {
  const unsigned transfers = fault_setting("TQR_FAULT_TRANSFERS", 32);
  std::mt19937 random(fault_setting("TQR_FAULT_SEED", 20261218));
  test::TempDir home;
  FaultHost f(home.path());
  fs::create_directories(f.incoming());
  const std::string kept = test::pattern_bytes(70000, 42);
  test::write_file(f.incoming() / "kept.bin", kept);

  std::size_t saved_whole = 0;
  for (unsigned n = 0; n < transfers; ++n) {
    const auto cut = static_cast<TransferCut>(n % test::TRANSFER_CUTS);
    const std::size_t size = std::uniform_int_distribution<std::size_t>(
        cut == TransferCut::inside_chunk || cut == TransferCut::between_chunks ? 1 : 0,
        3 * protocol::FILE_CHUNK_BYTES + 5000)(random);
    const std::string name = random() % 2 ? "kept.bin" : "other.bin";
    const std::string content = test::pattern_bytes(size, n);
    const std::string why = std::string(test::cut_name(cut)) + ", transfer " + std::to_string(n) +
                            ", " + std::to_string(size) + " bytes as " + name;
    const std::size_t log_before = f.host.log_text().size();
    {
      auto client = f.client();
      ASSERT_TRUE(f.host.wait_for_clients(1)) << why;
      send_until_cut(*client, name, content, cut, random);
    }
    ASSERT_TRUE(f.host.wait_for_clients(0)) << why;

    auto listing = test::folder_listing(f.incoming());
    // Only a sender that got all of it out may leave its file, whole.
    if (cut == TransferCut::after_complete && listing.size() == 2) {
      const fs::path saved = f.incoming() / (name == "kept.bin" ? "kept (1).bin" : "other.bin");
      EXPECT_TRUE(test::read_file(saved) == content) << why;
      fs::remove(saved);
      listing = test::folder_listing(f.incoming());
      ++saved_whole;
    }
    EXPECT_EQ(listing, std::vector<fs::path>{"kept.bin"}) << why;
    EXPECT_TRUE(test::read_file(f.incoming() / "kept.bin") == kept) << why;
    const std::string log = f.host.log_text().substr(log_before);
    EXPECT_NE(log.find("Client disconnected: Quest 3S"), std::string::npos) << why << "\n" << log;
    if (test::cut_leaves_partial(cut)) {
      EXPECT_NE(log.find("Discarded the incomplete file " + name + " from Quest 3S"),
                std::string::npos)
          << why << "\n"
          << log;
    }
    f.expect_next_connection_works(why);
  }
  RecordProperty("transfers", static_cast<int>(transfers));
  RecordProperty("saved_whole_after_complete", static_cast<int>(saved_whole));
}

// The host's disk holds less than the file: the write fails, the partial file
// goes, the file already there under that name stays whole, the log names
// the cause, and once there is room again a file arrives.
TEST(HostTransferFaults, ADiskTooSmallForTheFileLeavesNothingAndLosesNothing) {
  test::SmallDisk disk(2u << 20);
  TQR_SKIP_WITHOUT(disk);
  FaultHost f(disk.path());
  fs::create_directories(f.incoming());
  const std::string kept = test::pattern_bytes(50000, 3);
  test::write_file(f.incoming() / "report.pdf", kept);
  const std::string content = test::pattern_bytes(3 * protocol::FILE_CHUNK_BYTES + 777, 4);
  const struct {
    const char* what;
    std::uint64_t leave;  // bytes left free before the transfer
  } cases[] = {{"a full disk", 0},
               {"room for one chunk", protocol::FILE_CHUNK_BYTES + 4096},
               {"room for all but the last page", content.size() - 4096}};
  for (const auto& c : cases) {
    disk.fill(c.leave);
    const std::size_t log_before = f.host.log_text().size();
    {
      auto client = f.client();
      try {
        test::send_file_from_client(*client, "report.pdf", content);
      } catch (const std::runtime_error&) {
        // Refused before everything was written.
      }
      EXPECT_TRUE(client->wait_closed()) << c.what;
    }
    ASSERT_TRUE(f.host.wait_for_clients(0)) << c.what;
    EXPECT_EQ(test::folder_listing(f.incoming()), std::vector<fs::path>{"report.pdf"}) << c.what;
    EXPECT_TRUE(test::read_file(f.incoming() / "report.pdf") == kept) << c.what;
    const std::string log = f.host.log_text().substr(log_before);
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("Discarded the incomplete file report.pdf from Quest 3S"), std::string::npos)
        << c.what << "\n"
        << log;
    disk.empty();
    f.expect_next_connection_works(c.what);
  }
}

// A file that takes the chosen name while the transfer runs (another program,
// the user) is never replaced: the received one gets the next free name.
TEST(HostTransferFaults, AFileOfTheSameNameAppearingMeanwhileIsKept) {
  test::TempDir home;
  FaultHost f(home.path());
  auto client = f.client();
  const std::string content = test::pattern_bytes(2 * protocol::FILE_CHUNK_BYTES - 10, 8);
  const std::string id = app::random_hex_id();
  client->send_message(
      protocol::MSG_FILE_META,
      protocol::file_meta_payload(id, "photo.jpg", content.size(), test::sha256_of(content)));
  const auto accepted = client->read_message_of(protocol::MSG_FILE_STATUS);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(Json::parse(accepted->text())["state"], "accepted");
  client->send_message(protocol::MSG_FILE_CHUNK, content.substr(0, protocol::FILE_CHUNK_BYTES));
  // Appears under the name the transfer chose, and a second one under the
  // next name, so the file must go to the third.
  test::write_file(f.incoming() / "photo.jpg", "the user's own");
  test::write_file(f.incoming() / "photo (1).jpg", "another one");
  client->send_message(protocol::MSG_FILE_CHUNK, content.substr(protocol::FILE_CHUNK_BYTES));
  client->send_message(protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload(id));
  const auto complete = client->read_message_of(protocol::MSG_FILE_STATUS);
  ASSERT_TRUE(complete);
  const fs::path saved = f.incoming() / "photo (2).jpg";
  EXPECT_EQ(Json::parse(complete->text())["message"], "Saved to " + saved.string());
  EXPECT_TRUE(test::read_file(saved) == content);
  EXPECT_EQ(test::read_file(f.incoming() / "photo.jpg"), "the user's own");
  EXPECT_EQ(test::read_file(f.incoming() / "photo (1).jpg"), "another one");
  EXPECT_EQ(test::folder_listing(f.incoming()).size(), 3u);
  // The same connection goes on.
  f.expect_next_connection_works("after the name was taken", 1);
  test::send_file_from_client(*client, "again.txt", "again");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->read_message_of(protocol::MSG_FILE_STATUS));
  EXPECT_EQ(test::read_file(f.incoming() / "again.txt"), "again");
}

// Where a receiving client dies while the host sends it a file.
enum class ReceiverCut { during_hash, after_meta, between_chunks, before_complete };

// Receives the next file the host sends, as the viewer does, into `folder`.
fs::path receive_whole(TestClient& client, const fs::path& folder) {
  const auto meta = client.read_message_of(protocol::MSG_FILE_META);
  if (!meta) return {};
  protocol::IncomingFile file(Json::parse(meta->text()), folder);
  for (;;) {
    auto frame = client.read_message();
    if (!frame) return {};
    if (frame->type == protocol::MSG_FILE_CHUNK) file.write(frame->payload);
    if (frame->type == protocol::MSG_FILE_COMPLETE) {
      return file.finish(Json::parse(frame->text())["id"].get<std::string>());
    }
  }
}

// The host sends to two clients; the first dies at a seeded point. The second
// still gets the file whole, the send ends, and the next send reaches a new
// client.
TEST(HostTransferFaults, AReceiverKilledAtAnyPointCostsOnlyItsOwnCopy) {
  const unsigned transfers = std::max(4u, fault_setting("TQR_FAULT_TRANSFERS", 32) / 8);
  std::mt19937 random(fault_setting("TQR_FAULT_SEED", 20261218) + 1);
  test::TempDir home, source;
  FaultHost f(home.path());
  const std::string content = test::pattern_bytes(8 * protocol::FILE_CHUNK_BYTES + 99, 6);
  const std::size_t chunk_count = 9;
  const fs::path path = source / "slides.pdf";
  test::write_file(path, content);
  for (unsigned n = 0; n < transfers; ++n) {
    const auto cut = static_cast<ReceiverCut>(n % 4);
    const unsigned chunks_first = std::uniform_int_distribution<unsigned>(1, 4)(random);
    const std::string why =
        "receiver cut " + std::to_string(static_cast<int>(cut)) + ", transfer " + std::to_string(n);
    auto dying = f.client("Dying");
    auto staying = f.client("Staying");
    ASSERT_TRUE(f.host.wait_for_clients(2)) << why;
    const std::size_t log_before = f.host.log_text().size();
    std::thread killer([&] {
      unsigned chunks = 0;
      while (cut != ReceiverCut::during_hash) {
        std::optional<test::ReceivedFrame> frame;
        try {
          frame = dying->read_message();
        } catch (const std::exception&) {
          break;
        }
        if (!frame) break;
        if (frame->type == protocol::MSG_FILE_META && cut == ReceiverCut::after_meta) break;
        if (frame->type != protocol::MSG_FILE_CHUNK) continue;
        ++chunks;
        if (cut == ReceiverCut::between_chunks && chunks == chunks_first) break;
        if (cut == ReceiverCut::before_complete && chunks == chunk_count) break;
      }
      dying->abort();
    });
    test::TempDir received;
    fs::path saved;
    std::thread reader([&] { saved = receive_whole(*staying, received.path()); });
    auto sent = f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), path);
    const std::size_t count = sent.get();
    killer.join();
    reader.join();
    EXPECT_TRUE(test::read_file(saved) == content) << why;
    const std::string log = f.host.log_text().substr(log_before);
    // What the system had already taken for the dead client counts as sent:
    // the host cannot know better. Every copy it could not hand over is named.
    EXPECT_GE(count, 1u) << why;
    if (count == 1 && cut != ReceiverCut::during_hash) {
      EXPECT_NE(log.find("Could not send " + path.string() + " to Dying"), std::string::npos)
          << why << "\n"
          << log;
    }
    EXPECT_NE(log.find("Sent file " + path.string() + " to Staying"), std::string::npos) << why;
    staying->close();
    ASSERT_TRUE(f.host.wait_for_clients(0)) << why;
  }
  // The host goes on sending.
  auto last = f.client("Last");
  ASSERT_TRUE(f.host.wait_for_clients(1));
  test::TempDir received;
  fs::path saved;
  std::thread reader([&] { saved = receive_whole(*last, received.path()); });
  EXPECT_EQ(f.host.host->submit_send_file_to_clients(f.host.io.get_executor(), path).get(), 1u);
  reader.join();
  EXPECT_TRUE(test::read_file(saved) == content);
}

}  // namespace
}  // namespace tqr::host
