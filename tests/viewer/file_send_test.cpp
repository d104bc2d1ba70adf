// Files going out of the viewer: through the queue, without holding input back.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/secure_random.h"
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

// The bound on a key's way to the host while a file goes out. ThreadSanitizer
// runs the whole program (the scripted host's TLS included) several times
// slower; its build checks the threads of this test, the other builds the bound.
#if defined(__SANITIZE_THREAD__)
constexpr auto KEY_BOUND = std::chrono::milliseconds(400);
#else
constexpr auto KEY_BOUND = std::chrono::milliseconds(100);
#endif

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
  std::map<std::string, Clock::time_point> keys;  // key name -> arrival
};

TEST(ViewerFileSend, KeyEventsReachTheHostWithin100msWhileA64MiBFileGoesOut) {
  test::TempDir dir;
  const auto path = write_random_file(dir / "big.bin", 64u << 20);
  Received received;
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    // The received bytes are hashed as they come, so the host keeps up.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hasher(EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free);
    EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr);
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      auto message = conn.read_message(200ms);
      if (!message) continue;
      std::lock_guard lock(received.mutex);
      if (message->type == protocol::MSG_INPUT) {
        if (received.keys.empty()) received.chunks_before_first_key = received.chunks;
        received.keys[test::Json::parse(message->text()).value("key", "")] = Clock::now();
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
        break;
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
  std::map<std::string, Clock::time_point> sent;
  for (int i = 0; i < 40 && !probe.count_status("Sending big.bin: 100%"); ++i) {
    const std::string name = "k" + std::to_string(i);
    sent[name] = Clock::now();
    session.send_event(protocol::KeyEvent{name, true});
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(probe.wait(
      [&] {
        std::lock_guard lock(received.mutex);
        return received.completed;
      },
      60s));
  session.stop();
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
  for (const auto& [name, at] : sent) {
    ASSERT_TRUE(received.keys.contains(name)) << name;
    EXPECT_LT(received.keys[name] - at, KEY_BOUND) << name;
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
  // Between runs nothing is queued, not even a file that does not exist.
  EXPECT_NO_THROW(session.send_file(dir / "missing.txt"));
  EXPECT_EQ(session.queued_items(), 0u);
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  EXPECT_THROW(session.send_file(dir / "missing.txt"), std::filesystem::filesystem_error);
  try {
    session.send_file(dir.path());
    ADD_FAILURE() << "a folder was queued";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "select a regular file");
  }
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
}

TEST(ViewerFileSend, AQueuedFileThatVanishedEndsTheRunAndTheNextAuthSaysSo) {
  test::TempDir dir;
  write_random_file(dir / "first.bin", 32u << 20);
  test::write_file(dir / "second.txt", "gone before its turn");
  std::atomic<bool> read_now{false};
  std::atomic<int> connection{0};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    if (++connection > 1) {
      conn.handshake();
      conn.close();
      return;
    }
    conn.handshake({{"features", {"stats"}}});
    while (!read_now) std::this_thread::sleep_for(5ms);  // the first file waits meanwhile
    for (;;) {
      conn.read_message(20ms);  // ends with the connection
      conn.send_message(protocol::MSG_KEEPALIVE);
    }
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
  ASSERT_TRUE(probe.wait([&] { return host.auth_lines().size() == 2; }, 60s));
  const auto report = host.auth_lines()[1]["previous_disconnect"];
  EXPECT_EQ(report.value("reason", ""), "ConnectionError");
  EXPECT_EQ(report.value("detail", "").rfind("viewer input channel failed: OSError: ", 0), 0u)
      << report.dump();
  EXPECT_EQ(report.value("sender", ""), "OSError");
  EXPECT_EQ(report.value("phase", ""), "stream");
  // The sender ended the run through the run's stop flag.
  EXPECT_TRUE(report.value("stopped_locally", false));
  EXPECT_EQ(probe.count_status("Sending first.bin: 100%"), 1u);
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
}

}  // namespace
}  // namespace tqr::viewer
