// Files going out of the viewer: through the queue, without holding input back.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "app/secure_random.h"
#include "protocol/file_transfer.h"
#include "protocol/messages.h"
#include "support/scripted_host.h"
#include "support/temp_dir.h"
#include "viewer/remote_client_session.h"
#include "viewer/session_probe.h"

namespace tqr::viewer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedConnection;
using test::ScriptedHost;

std::filesystem::path write_random_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<unsigned char> block = app::secure_random_bytes(1 << 20);
  for (std::size_t written = 0; written < size; written += block.size()) {
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
  return path;
}

// What the scripted host saw of a file and of the key events sent beside it.
struct Received {
  std::mutex mutex;
  test::Json meta;
  std::uint64_t bytes = 0;
  std::string digest;  // of the bytes received
  bool completed = false;
  int chunks_before_first_key = -1;
  int chunks = 0;
  std::map<std::string, int> keys;  // key name -> chunks that came before it
};

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return app::to_hex_lower(digest, size);
}

// One file as a host receives it: its META, the bytes of its chunks.
struct FileAtHost {
  test::Json meta;
  std::string bytes;
  bool completed = false;
};

// Reads messages until a file is complete, the connection ends or `limit`
// passes; `after_meta` runs once the META is in, before any chunk is read.
FileAtHost receive_file(ScriptedConnection& conn, std::chrono::milliseconds limit,
                        const std::function<void()>& after_meta = {}) {
  FileAtHost file;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto message = conn.read_message(100ms);
    if (!message) continue;
    if (message->type == protocol::MSG_FILE_META) {
      file.meta = test::Json::parse(message->text());
      file.bytes.clear();
      if (after_meta) after_meta();
    } else if (message->type == protocol::MSG_FILE_CHUNK) {
      file.bytes.append(message->payload.begin(), message->payload.end());
    } else if (message->type == protocol::MSG_FILE_COMPLETE) {
      file.completed = true;
      // As a host does once the file is saved: only then has the viewer
      // delivered it.
      conn.send_message(protocol::MSG_FILE_STATUS,
                        protocol::file_status_payload(file.meta.value("id", ""), "complete",
                                                      "Saved to " + file.meta.value("name", ""),
                                                      file.bytes.size()));
      break;
    }
  }
  return file;
}

// How long a key takes on a loaded machine is for the benchmarks; what this
// shows is that keys are not held behind the file's chunks.
TEST(ViewerFileSend, KeyEventsGoOutBetweenTheChunksOfA64MiBFile) {
  test::TempDir dir;
  const auto path = write_random_file(dir / "big.bin", 64u << 20);
  Received received;
  std::atomic<bool> viewer_stopped{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    // The received bytes are hashed as they come, so the host keeps up.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hasher(EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free);
    EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr);
    const auto until = Clock::now() + 60s;
    // Read on after the file: a key sent as the file ends may come after it.
    while (Clock::now() < until && !viewer_stopped) {
      auto message = conn.read_message(200ms);
      if (!message) continue;
      std::lock_guard lock(received.mutex);
      if (message->type == protocol::MSG_INPUT) {
        if (received.keys.empty()) received.chunks_before_first_key = received.chunks;
        received.keys[test::Json::parse(message->text()).value("key", "")] = received.chunks;
      } else if (message->type == protocol::MSG_FILE_META) {
        received.meta = test::Json::parse(message->text());
      } else if (message->type == protocol::MSG_FILE_CHUNK) {
        ++received.chunks;
        received.bytes += message->payload.size();
        EVP_DigestUpdate(hasher.get(), message->payload.data(), message->payload.size());
      } else if (message->type == protocol::MSG_FILE_COMPLETE) {
        received.completed = true;
        unsigned char digest[32];
        unsigned int size = 0;
        EVP_DigestFinal_ex(hasher.get(), digest, &size);
        received.digest = app::to_hex_lower(digest, size);
      }
    }
    conn.wait_closed(10s);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  session.send_file(path);
  EXPECT_TRUE(probe.wait_for_status("Queued file: big.bin", 1s));
  std::vector<std::string> sent;
  for (int i = 0; i < 40 && !probe.count_status("Sending big.bin: 100%"); ++i) {
    const std::string name = "k" + std::to_string(i);
    sent.push_back(name);
    session.send_event(protocol::KeyEvent{name, true});
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(probe.wait(
      [&] {
        std::lock_guard lock(received.mutex);
        return received.completed && received.keys.size() >= sent.size();
      },
      60s));
  session.stop();
  viewer_stopped = true;
  EXPECT_TRUE(session.wait_stopped(5s));
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.bytes, 64u << 20);
  EXPECT_EQ(received.meta.value("size", 0ULL), 64u << 20);
  EXPECT_EQ(received.meta.value("name", ""), "big.bin");
  EXPECT_EQ(received.digest, received.meta.value("sha256", ""));
  // The keys went out between the file's chunks, not after the file. (The
  // last key may well come after the last chunk: the loop sees the 100%
  // only after its next key.)
  EXPECT_GE(sent.size(), 5u);
  EXPECT_GE(received.chunks_before_first_key, 0);
  EXPECT_LT(received.chunks_before_first_key, received.chunks);
  // Every key sent while the file was still going, that is all but the last
  // one or two, came before the file's last chunk.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& name = sent[i];
    ASSERT_TRUE(received.keys.contains(name)) << name;
    if (i + 2 < sent.size()) {
      EXPECT_LT(received.keys[name], received.chunks) << name;
    }
  }
}

TEST(ViewerFileSend, RefusedFilesAreNotQueued) {
  test::TempDir dir;
  test::SessionProbe probe;
  std::atomic<int> connections{0};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    ++connections;
    conn.handshake();
    conn.wait_closed(10s);
  });
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  // Between runs a file is checked as during one.
  EXPECT_THROW(session.send_file(dir / "missing.txt"), std::filesystem::filesystem_error);
  EXPECT_EQ(session.queued_files(), 0u);
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  EXPECT_THROW(session.send_file(dir / "missing.txt"), std::filesystem::filesystem_error);
  try {
    session.send_file(dir.path());
    ADD_FAILURE() << "a folder was queued";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "select a regular file");
  }
  EXPECT_EQ(session.queued_files(), 0u);
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
}

// A file gone before its turn is named in the status and given up; the
// connection stays, and the file before it arrived whole.
TEST(ViewerFileSend, AQueuedFileThatVanishedIsNamedAndTheConnectionStays) {
  test::TempDir dir;
  write_random_file(dir / "first.bin", 8u << 20);
  test::write_file(dir / "second.txt", "gone before its turn");
  std::atomic<bool> read_now{false};
  std::atomic<int> connection{0};
  std::mutex mutex;
  FileAtHost first;
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    ++connection;
    conn.handshake({{"features", {"stats"}}});
    while (!read_now) std::this_thread::sleep_for(5ms);  // the first file waits meanwhile
    FileAtHost file = receive_file(conn, 60s);
    {
      std::lock_guard lock(mutex);
      first = std::move(file);
    }
    conn.wait_closed(20s);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  session.send_file(dir / "first.bin");
  ASSERT_TRUE(probe.wait_for_status("Sending first.bin: "));
  session.send_file(dir / "second.txt");
  std::filesystem::remove(dir / "second.txt");
  read_now = true;
  ASSERT_TRUE(probe.wait_for_status("Could not send second.txt: ", 60s));
  ASSERT_TRUE(probe.wait(
      [&] {
        std::lock_guard lock(mutex);
        return first.completed;
      },
      60s));
  EXPECT_EQ(connection.load(), 1);
  EXPECT_EQ(probe.count_status("Connection lost."), 0u);
  EXPECT_EQ(probe.count_status("Sending first.bin: 100%"), 1u);
  EXPECT_EQ(session.queued_files(), 0u);
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(first.completed);
  EXPECT_EQ(first.bytes.size(), 8u << 20);
}

TEST(ViewerFileSend, AFileChosenBetweenRunsGoesWithTheNextAndACutOffOneStartsAgain) {
  test::TempDir dir;
  const auto path = write_random_file(dir / "big.bin", 8u << 20);
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::atomic<int> connection{0};
  std::mutex mutex;
  FileAtHost delivered;
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    const int n = ++connection;
    conn.handshake({{"features", {"stats"}}});
    if (n == 1) {
      conn.close();  // nothing sent yet: the file is chosen while the viewer waits
      return;
    }
    if (n == 2) {
      // Cut off after the first chunk.
      const auto until = Clock::now() + 20s;
      while (Clock::now() < until) {
        auto message = conn.read_message(100ms);
        if (message && message->type == protocol::MSG_FILE_CHUNK) break;
      }
      conn.close();
      return;
    }
    FileAtHost file = receive_file(conn, 60s);
    {
      std::lock_guard lock(mutex);
      delivered = std::move(file);
    }
    conn.wait_closed(20s);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.scale_time_for_tests(0.5);  // a wait of 1 s after the first run
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connection lost."));
  session.send_file(path);
  EXPECT_EQ(session.queued_files(), 1u);
  ASSERT_TRUE(probe.wait(
      [&] {
        std::lock_guard lock(mutex);
        return delivered.completed;
      },
      60s));
  EXPECT_EQ(probe.count_status("Sending big.bin again from the start"), 1u);
  EXPECT_EQ(session.queued_files(), 0u);
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered.meta.value("size", 0ULL), content.size());
  EXPECT_EQ(delivered.bytes.size(), content.size());
  EXPECT_EQ(sha256_hex(delivered.bytes), delivered.meta.value("sha256", ""));
  EXPECT_EQ(sha256_hex(delivered.bytes), sha256_hex(content));
}

TEST(ViewerFileSend, AFileThatGrowsMeanwhileSendsWhatItsMetaDeclares) {
  test::TempDir dir;
  const auto path = write_random_file(dir / "log.bin", 8u << 20);
  std::atomic<bool> meta_in{false};
  std::atomic<bool> grown{false};
  std::mutex mutex;
  FileAtHost at_host;
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    FileAtHost file = receive_file(conn, 60s, [&] {
      meta_in = true;
      while (!grown) std::this_thread::sleep_for(5ms);
    });
    {
      std::lock_guard lock(mutex);
      at_host = std::move(file);
    }
    conn.wait_closed(20s);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  session.send_file(path);
  ASSERT_TRUE(probe.wait([&] { return meta_in.load(); }));
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << std::string(3u << 20, 'g');
  }
  grown = true;
  ASSERT_TRUE(probe.wait(
      [&] {
        std::lock_guard lock(mutex);
        return at_host.completed;
      },
      60s));
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(at_host.meta.value("size", 0ULL), 8u << 20);
  EXPECT_EQ(at_host.bytes.size(), 8u << 20);
  EXPECT_EQ(sha256_hex(at_host.bytes), at_host.meta.value("sha256", ""));
}

// A host that stops reading yet keeps sending keepalives: the file's unsent
// bytes never drain. The wait for them is bounded like a write, and the run
// ends as the sender's failure, not as a local stop.
TEST(ViewerFileSend, AHostThatStopsReadingEndsTheRunAfterTheWriteLimit) {
  test::TempDir dir;
  const auto path = write_random_file(dir / "big.bin", 64u << 20);
  std::atomic<bool> gone{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    try {
      while (!gone) {
        conn.send_message(protocol::MSG_KEEPALIVE);
        std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {
      // The viewer hung up.
    }
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.scale_time_for_tests(0.05);  // writes bounded by 1 s
  session.send_file(path);             // waits for the run
  const auto started = Clock::now();
  EXPECT_TRUE(session.run_once());
  gone = true;
  EXPECT_LT(Clock::now() - started, 20s);
  const auto report = session.previous_disconnect();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("reason", ""), "ConnectionError");
  EXPECT_EQ(report->value("detail", "").rfind("viewer input channel failed: TimeoutError: ", 0), 0u)
      << report->dump();
  EXPECT_EQ(report->value("sender", ""), "TimeoutError");
  EXPECT_EQ(report->value("phase", ""), "stream");
  EXPECT_FALSE(report->value("stopped_locally", true));
  // The cut-off file waits for the next run.
  EXPECT_EQ(session.queued_files(), 1u);
}

TEST(ViewerFileSend, StopWhileALargeFileIsHashedEndsAtOnce) {
  test::TempDir dir;
  const auto path = dir / "huge.bin";
  { std::ofstream out(path, std::ios::binary); }
  std::filesystem::resize_file(path, (2ULL << 30) - 1);  // sparse: quick to make, slow to hash
  ScriptedHost host(test::TEST_KEY, [](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    conn.wait_closed(60s);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  session.send_file(path);
  std::this_thread::sleep_for(100ms);
  const auto before = Clock::now();
  session.stop();
  EXPECT_TRUE(session.wait_stopped(10s));
  // Hashing 2 GiB takes seconds; the stop does not wait for it.
  EXPECT_LT(Clock::now() - before, 800ms);
}

TEST(ViewerFileReceive, ClosingTheViewerInTheMiddleOfAFileLeavesNothingBehind) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path());
  const std::string content(protocol::FILE_CHUNK_BYTES * 3, 'r');
  std::atomic<bool> half_sent{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    conn.send_message(protocol::MSG_FILE_META,
                      protocol::file_meta_payload(std::string(32, 'a'), "notes.txt", content.size(),
                                                  sha256_hex(content)));
    conn.send_message(protocol::MSG_FILE_CHUNK, content.substr(0, protocol::FILE_CHUNK_BYTES));
    half_sent = true;
    conn.wait_closed(20s);
  });
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Receiving notes.txt: "));
  const auto folder = home.path() / "Downloads" / "Tarvok Remote Incoming";
  ASSERT_TRUE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::is_empty(folder));  // the partial file, while it comes
  session.stop();
  ASSERT_TRUE(session.wait_stopped(5s));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace tqr::viewer
