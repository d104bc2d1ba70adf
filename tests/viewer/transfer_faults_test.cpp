// Files to and from the viewer when something goes wrong on the way: a host
// that dies at any point of a transfer (in either direction), a disk too small
// for an incoming file, a file that takes the chosen name meanwhile. Nothing
// partial stays, nothing already there is replaced or cut, the viewer says what
// happened, and the next run works.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "app/secure_random.h"
#include "protocol/file_transfer.h"
#include "protocol/messages.h"
#include "support/log_capture.h"
#include "support/scripted_host.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/transfer_cuts.h"
#include "support/user_key.h"
#include "viewer/outgoing_files.h"
#include "viewer/real_host.h"
#include "viewer/remote_client_session.h"
#include "viewer/session_probe.h"

namespace tqr::viewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedConnection;
using test::ScriptedHost;

unsigned viewer_fault_setting(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return static_cast<unsigned>(std::strtoul(value, nullptr, 10));
}

std::string varied_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path incoming_under(const fs::path& home) {
  return home / "Downloads" / "Tarvok Remote Incoming";
}

using test::TransferCut;

struct PlannedTransfer {
  TransferCut cut;
  std::string name;
  std::string content;
  std::uint32_t pick;  // where inside a frame, or after how many chunks
};

// Sends `t` to the viewer up to its cut; the connection then ends without a
// TLS close_notify.
void send_to_viewer_until_cut(ScriptedConnection& conn, const PlannedTransfer& t) {
  try {
    const std::string bytes = test::transfer_until_cut(t.name, t.content, t.cut, t.pick);
    if (!bytes.empty()) conn.send_raw(bytes);
  } catch (const std::exception&) {
    // The viewer ended the run first; checked by the test.
  }
  conn.close();
}

// One viewer session, one run per transfer; the host dies at a seeded point
// of each. By default 24 runs, three of each cut point, sizes from empty to a
// little over three chunks, half of them under the name of a file already in
// the folder. TQR_FAULT_TRANSFERS and TQR_FAULT_SEED change the table.
TEST(ViewerTransferFaults, AHostKilledAtAnyPointOfAnIncomingFileLeavesNothingPartial) {
  const unsigned runs = std::max(1u, viewer_fault_setting("TQR_FAULT_TRANSFERS", 32) * 3 / 4);
  std::mt19937 random(viewer_fault_setting("TQR_FAULT_SEED", 20261218) + 2);
  std::vector<PlannedTransfer> plan;
  for (unsigned n = 0; n < runs; ++n) {
    PlannedTransfer t;
    t.cut = static_cast<TransferCut>(n % test::TRANSFER_CUTS);
    const bool needs_chunk =
        t.cut == TransferCut::inside_chunk || t.cut == TransferCut::between_chunks;
    t.content =
        varied_bytes(std::uniform_int_distribution<std::size_t>(
                         needs_chunk ? 1 : 0, 3 * protocol::FILE_CHUNK_BYTES + 3000)(random),
                     n);
    t.name = random() % 2 ? "kept.txt" : "fresh.txt";
    t.pick = random();
    plan.push_back(std::move(t));
  }
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path());
  const fs::path folder = incoming_under(home.path());
  fs::create_directories(folder);
  test::write_file(folder / "kept.txt", "already here");

  std::atomic<unsigned> connection{0};
  const std::string last_content = varied_bytes(10000, 77);
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    const unsigned n = connection++;
    conn.handshake({{"features", {"stats"}}});
    if (n < plan.size()) {
      send_to_viewer_until_cut(conn, plan[n]);
      return;
    }
    PlannedTransfer whole{TransferCut::after_complete, "last.txt", last_content, 0};
    send_to_viewer_until_cut(conn, whole);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  test::LogCapture log;
  for (unsigned n = 0; n < plan.size(); ++n) {
    const auto& t = plan[n];
    const std::string why = "run " + std::to_string(n) + ", cut " +
                            std::to_string(static_cast<int>(t.cut)) + ", " +
                            std::to_string(t.content.size()) + " bytes as " + t.name;
    const std::size_t discarded_before =
        log.find(spdlog::level::warn, "Viewer discarded the incomplete file").size();
    EXPECT_TRUE(session.run_once()) << why;
    auto names = names_in(folder);
    if (t.cut == TransferCut::after_complete) {
      // Everything arrived before the end: the file is saved whole.
      const std::string saved = t.name == "kept.txt" ? "kept (1).txt" : "fresh.txt";
      EXPECT_TRUE(test::read_file(folder / saved) == t.content) << why;
      fs::remove(folder / saved);
      names = names_in(folder);
    }
    EXPECT_EQ(names, std::vector<std::string>{"kept.txt"}) << why;
    EXPECT_EQ(test::read_file(folder / "kept.txt"), "already here") << why;
    const auto report = session.previous_disconnect();
    ASSERT_TRUE(report) << why;
    EXPECT_EQ(report->value("detail", ""), "Remote computer disconnected") << why;
    const bool partial = test::cut_leaves_partial(t.cut);
    EXPECT_EQ(
        log.find(spdlog::level::warn, "Viewer discarded the incomplete file " + t.name).size() >
                0 &&
            log.find(spdlog::level::warn, "Viewer discarded the incomplete file").size() >
                discarded_before,
        partial)
        << why;
  }
  // The next run works: a whole file arrives.
  EXPECT_TRUE(session.run_once());
  EXPECT_TRUE(test::read_file(folder / "last.txt") == last_content);
  EXPECT_GE(probe.count_status("File saved: " + (folder / "last.txt").string()), 1u);
}

// A disk too small for the incoming file: the write fails, the partial file
// goes, the file already there stays whole, the run ends naming the cause, and
// once there is room the next run saves a file.
TEST(ViewerTransferFaults, ADiskTooSmallForAnIncomingFileLeavesNothingAndLosesNothing) {
  test::SmallDisk disk(2u << 20);
  TQR_SKIP_WITHOUT(disk);
  test::ScopedEnv home_env("HOME", disk.path());
  const fs::path folder = incoming_under(disk.path());
  fs::create_directories(folder);
  test::write_file(folder / "notes.txt", "kept notes");
  const std::string big = varied_bytes(3 * protocol::FILE_CHUNK_BYTES + 100, 5);
  const std::string small = varied_bytes(3000, 6);
  std::atomic<int> connection{0};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    const int n = connection++;
    conn.handshake({{"features", {"stats"}}});
    const PlannedTransfer t{TransferCut::after_complete, "notes.txt", n % 2 == 0 ? big : small, 0};
    send_to_viewer_until_cut(conn, t);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  test::LogCapture log;
  const std::uint64_t leaves[] = {0, protocol::FILE_CHUNK_BYTES + 4096, big.size() - 4096};
  for (const auto leave : leaves) {
    const std::string why = "free " + std::to_string(leave);
    disk.fill(leave);
    EXPECT_TRUE(session.run_once()) << why;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"notes.txt"}) << why;
    EXPECT_EQ(test::read_file(folder / "notes.txt"), "kept notes") << why;
    const auto report = session.previous_disconnect();
    ASSERT_TRUE(report) << why;
    EXPECT_NE(report->value("detail", "").find("No space left on device"), std::string::npos)
        << why << ": " << report->dump();
    EXPECT_FALSE(
        log.find(spdlog::level::warn, "Viewer discarded the incomplete file notes.txt").empty())
        << why;
    disk.empty();
    EXPECT_TRUE(session.run_once()) << why;
    EXPECT_TRUE(test::read_file(folder / "notes (1).txt") == small) << why;
    fs::remove(folder / "notes (1).txt");
  }
}

// A file that takes the chosen name while the file comes in is never
// replaced: the received one gets the next free name.
TEST(ViewerTransferFaults, AFileOfTheSameNameAppearingMeanwhileIsKept) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path());
  const fs::path folder = incoming_under(home.path());
  const std::string content = varied_bytes(2 * protocol::FILE_CHUNK_BYTES - 5, 9);
  std::atomic<bool> planted{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    const std::string id = app::random_hex_id();
    conn.send_message(
        protocol::MSG_FILE_META,
        protocol::file_meta_payload(id, "movie.mkv", content.size(), test::sha256_hex_of(content)));
    conn.send_message(protocol::MSG_FILE_CHUNK, content.substr(0, protocol::FILE_CHUNK_BYTES));
    while (!planted) std::this_thread::sleep_for(5ms);
    conn.send_message(protocol::MSG_FILE_CHUNK, content.substr(protocol::FILE_CHUNK_BYTES));
    conn.send_message(protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload(id));
    conn.wait_closed(20s);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Receiving movie.mkv: "));
  test::write_file(folder / "movie.mkv", "recorded meanwhile");
  planted = true;
  ASSERT_TRUE(probe.wait_for_status("File saved: "));
  EXPECT_EQ(probe.count_status("File saved: " + (folder / "movie (1).mkv").string()), 1u);
  EXPECT_TRUE(test::read_file(folder / "movie (1).mkv") == content);
  EXPECT_EQ(test::read_file(folder / "movie.mkv"), "recorded meanwhile");
  EXPECT_EQ(names_in(folder).size(), 2u);
  EXPECT_EQ(probe.count_status("Connection lost."), 0u);
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
}

// Where a receiving host dies while the viewer sends it a file.
enum class ReceiverDeath { during_hash, after_meta, between_chunks, before_complete };

// For each seeded cut the viewer sends a file of its own; the host dies at the
// cut, and the next run (a host that lives) gets the file whole, sent again
// from its start. A host that dies after the last chunk, with the completion
// written but never read, has not got the file either: only the host's
// "complete" status delivers it. By default 8 cuts, two of each kind.
TEST(ViewerTransferFaults, AHostKilledWhileAFileGoesOutGetsItWholeInTheNextRun) {
  const unsigned cuts = std::max(4u, viewer_fault_setting("TQR_FAULT_TRANSFERS", 32) / 4);
  std::mt19937 random(viewer_fault_setting("TQR_FAULT_SEED", 20261218) + 3);
  test::TempDir dir;
  std::vector<std::pair<ReceiverDeath, unsigned>> plan;
  for (unsigned n = 0; n < cuts; ++n) {
    plan.emplace_back(static_cast<ReceiverDeath>(n % 4),
                      std::uniform_int_distribution<unsigned>(1, 6)(random));
  }
  std::atomic<unsigned> connection{0};
  std::mutex mutex;
  std::map<std::string, std::string> delivered;  // name -> bytes whose checksum matched
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    const unsigned n = connection++;
    // Even connections die at the plan's cut, odd ones take the file whole.
    const std::optional<std::pair<ReceiverDeath, unsigned>> cut =
        n % 2 == 0 && n / 2 < plan.size() ? std::optional(plan[n / 2]) : std::nullopt;
    conn.handshake({{"features", {"stats"}}});
    test::Json meta;
    std::string bytes;
    unsigned chunks = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (cut && cut->first == ReceiverDeath::during_hash) break;
      auto message = conn.read_message(100ms);
      if (!message) continue;
      if (message->type == protocol::MSG_FILE_META) {
        meta = test::Json::parse(message->text());
        if (cut && cut->first == ReceiverDeath::after_meta) break;
      } else if (message->type == protocol::MSG_FILE_CHUNK) {
        bytes.append(message->payload.begin(), message->payload.end());
        ++chunks;
        if (cut && cut->first == ReceiverDeath::between_chunks && chunks == cut->second) break;
        if (cut && cut->first == ReceiverDeath::before_complete && chunks == 7) break;
      } else if (message->type == protocol::MSG_FILE_COMPLETE) {
        if (test::sha256_hex_of(bytes) == meta.value("sha256", "")) {
          std::lock_guard lock(mutex);
          delivered[meta.value("name", "")] = bytes;
        }
        conn.send_message(
            protocol::MSG_FILE_STATUS,
            protocol::file_status_payload(meta.value("id", ""), "complete",
                                          "Saved to " + meta.value("name", ""), bytes.size()));
        break;
      }
    }
    conn.close();
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  for (unsigned n = 0; n < plan.size(); ++n) {
    const std::string why =
        "cut " + std::to_string(n) + " of kind " + std::to_string(static_cast<int>(plan[n].first));
    const std::string name = "backup-" + std::to_string(n) + ".zip";
    const std::string content = varied_bytes(6 * protocol::FILE_CHUNK_BYTES + 1234, 11 + n);
    test::write_file(dir / name, content);
    session.send_file(dir / name);
    EXPECT_TRUE(session.run_once()) << why;
    EXPECT_EQ(session.queued_files(), 1u) << why;
    const auto report = session.previous_disconnect();
    ASSERT_TRUE(report) << why;
    EXPECT_FALSE(report->value("detail", "").empty()) << why;
    EXPECT_TRUE(session.run_once()) << why;
    EXPECT_EQ(session.queued_files(), 0u) << why;
    std::lock_guard lock(mutex);
    EXPECT_TRUE(delivered[name] == content) << why;
    EXPECT_TRUE(test::read_file(dir / name) == content) << why;
  }
  EXPECT_GE(probe.count_status("Sending backup-"), plan.size());
}

// A host whose disk cannot take the file ends every connection the file is
// sent on. The viewer sends it a bounded number of times, then gives it up
// with a message, and the connection after that stays and carries the next
// file; the host keeps nothing partial and loses nothing it held.
TEST(ViewerTransferFaults, AFileTheHostCannotStoreIsGivenUpAndTheConnectionStays) {
  test::SmallDisk disk(1u << 20);
  TQR_SKIP_WITHOUT(disk);
  test::IsolatedUserKey user_key;
  test::ScopedEnv home_env("HOME", disk.path());
  const fs::path incoming = incoming_under(disk.path());
  fs::create_directories(incoming);
  test::write_file(incoming / "video.mp4", "kept video");
  test::TempDir config_dir, dir;
  test::RealHost host(config_dir.path(), 0);
  const std::string big = varied_bytes(2u << 20, 21);
  test::write_file(dir / "video.mp4", big);
  test::write_file(dir / "small.txt", "small");
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port_now()), host.config.pairing_key(),
                              probe.status(), probe.frames(), probe.fingerprints());
  session.scale_time_for_tests(0.1);  // waits of 0.2, 0.4 s between runs
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  session.send_file(dir / "video.mp4");
  ASSERT_TRUE(probe.wait_for_status("Could not send video.mp4: ", 60s));
  EXPECT_EQ(probe.count_status("Sending video.mp4 again from the start"),
            static_cast<std::size_t>(OUTGOING_FILE_TRIES - 1));
  EXPECT_EQ(session.queued_files(), 0u);
  session.send_file(dir / "small.txt");
  ASSERT_TRUE(probe.wait_for_status("Saved to " + (incoming / "small.txt").string(), 30s));
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
  std::vector<std::string> expected{"small.txt", "video.mp4"};
  EXPECT_EQ(names_in(incoming), expected);
  EXPECT_EQ(test::read_file(incoming / "video.mp4"), "kept video");
}

}  // namespace
}  // namespace tqr::viewer
