// The viewer against a real RemoteHost over loopback: pairing and pins,
// rejections, reconnection after a host restart, files both ways.
#include "viewer/real_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/user_key.h"
#include "viewer/remote_client_session.h"
#include "viewer/session_probe.h"

namespace tqr::viewer {
namespace {

using namespace std::chrono_literals;
using test::RealHost;
using test::SessionProbe;

// A session that meets a certificate other than its pinned one must end on this text. The test
// compares it whole, so a change of wording fails there.
constexpr const char* SECURITY_CHECK_FAILED =
    "Security check failed: this computer's certificate changed. Remove and pair "
    "the device again only if that change was expected.";

struct RealHostViewer {
  RealHostViewer(std::uint16_t port, const std::string& key, std::string fingerprint = {})
      : session(test::local_profile(port, std::move(fingerprint)), key, probe.status(),
                probe.frames(), probe.fingerprints()) {}
  // Declared before the session because members are built in this order: the constructor hands the
  // probe's callbacks to the session. Destruction runs the other way, so the session goes while
  // the probe still exists.
  SessionProbe probe;
  RemoteClientSession session;
};

// HOME points into a temporary folder, so received files land there and not in the real home.
// Hosts started on the same config_dir share one certificate and pairing key; another folder
// stands for another certificate.
class ViewerWithRealHost : public ::testing::Test {
 protected:
  test::IsolatedUserKey user_key;
  test::TempDir home;
  // Reads home's path, so it must stay declared after home.
  test::ScopedEnv home_env{"HOME", home.path().c_str()};
  test::TempDir config_dir;
};

TEST_F(ViewerWithRealHost, PairingPinsOnFirstUseAndARegeneratedCertificateIsRefusedForGood) {
  std::uint16_t port = 0;
  std::string first_fingerprint;
  // Only its probe is used here; its own session never starts. It stands outside the block, so it
  // outlives the session that reports to it.
  RealHostViewer viewer(0, "");
  {
    // The block's end stops this host, which frees its port for the second one below.
    RealHost host(config_dir.path(), 0);
    port = host.port_now();
    first_fingerprint = host.config.certificate_fingerprint();
    RemoteClientSession session(test::local_profile(port), host.config.pairing_key(),
                                viewer.probe.status(), viewer.probe.frames(),
                                viewer.probe.fingerprints());
    // The probe counts over both runs, so run 0 waits for one "Connected to " and run 1 for two.
    for (int run = 0; run < 2; ++run) {
      session.start();
      ASSERT_TRUE(viewer.probe.wait([&] {
        return viewer.probe.count_status("Connected to ") == static_cast<std::size_t>(run + 1);
      }));
      session.stop();
      ASSERT_TRUE(session.wait_stopped(5s));
    }
    // Pinned once, after the first auth_ok; the second run compared against it.
    EXPECT_EQ(viewer.probe.fingerprint_calls(), std::vector<std::string>{first_fingerprint});
    // The profile began without a fingerprint; the session's own copy now holds the pin.
    EXPECT_EQ(session.profile().fingerprint, first_fingerprint);
  }
  // The same computer with a new certificate.
  test::TempDir other_dir;
  RealHost regenerated(other_dir.path(), port);
  ASSERT_EQ(regenerated.port_now(), port);
  SessionProbe probe;
  // The old pin goes with the new host's correct pairing key, so a wrong key cannot be the reason
  // for the refusal.
  RemoteClientSession session(test::local_profile(port, first_fingerprint),
                              regenerated.config.pairing_key(), probe.status(), probe.frames(),
                              probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_state(SessionState::Kind::rejected));
  ASSERT_TRUE(session.wait_stopped(5s));
  EXPECT_EQ(probe.texts().back(), SECURITY_CHECK_FAILED);
  EXPECT_EQ(probe.last_state()->kind, SessionState::Kind::rejected);
  EXPECT_EQ(probe.count_status("Connection lost."), 0u);
  // One attempt and no "Connection lost." show that the refusal was not retried.
  EXPECT_EQ(probe.count_status("Connecting securely..."), 1u);
  EXPECT_TRUE(probe.fingerprint_calls().empty());
}

TEST_F(ViewerWithRealHost, WrongKeyShowsTheHostsMessage) {
  RealHost host(config_dir.path(), 0);
  RealHostViewer viewer(host.port_now(), "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait_for_state(SessionState::Kind::rejected, 30s));
  ASSERT_TRUE(viewer.session.wait_stopped(5s));
  EXPECT_EQ(viewer.probe.texts().back(),
            "Pairing key is incorrect. Update PAIRING KEY, save, then reconnect.");
  EXPECT_EQ(viewer.probe.last_state()->kind, SessionState::Kind::rejected);
  // The profile has no pin here, and a failed pairing must not leave one.
  EXPECT_TRUE(viewer.probe.fingerprint_calls().empty());
  EXPECT_EQ(viewer.probe.count_status("Connection lost."), 0u);
}

TEST_F(ViewerWithRealHost, HostThatStopsAndComesBackIsReconnectedOnTheSchedule) {
  auto host = std::make_unique<RealHost>(config_dir.path(), 0);
  const std::uint16_t port = host->port_now();
  RealHostViewer viewer(port, host->config.pairing_key());
  // Shortens the waits but not the seconds in the texts: "4s" lasts about 4000 * 0.05 = 200 ms.
  constexpr double scale = 0.05;
  viewer.session.scale_time_for_tests(scale);
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait_for_status("Connected to "));
  host->stop();
  // Attempts 1 (2 s) and 2 (4 s) fail while the host is away.
  ASSERT_TRUE(viewer.probe.wait_for_status("Connection lost. Reconnecting in 4s (attempt 2)..."));
  const auto stopped_at = std::chrono::steady_clock::now();
  // The new host is built before the old object is destroyed. That works because stop() has
  // already ended the old one, and its destructor then finds no thread to join. The same folder
  // keeps the certificate and key, so the pin still matches.
  host = std::make_unique<RealHost>(config_dir.path(), port);
  ASSERT_EQ(host->port_now(), port);
  ASSERT_TRUE(viewer.probe.wait([&] { return viewer.probe.count_status("Connected to ") == 2; }));
  const auto statuses = viewer.probe.statuses();
  std::vector<std::string> waits;
  for (const auto& s : statuses)
    if (s.text.rfind("Connection lost.", 0) == 0) waits.push_back(s.text);
  // Attempt 3 (8 s) reached the host again, unless the restart took longer than its wait.
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], "Connection lost. Reconnecting in 2s (attempt 1)...");
  EXPECT_EQ(waits[1], "Connection lost. Reconnecting in 4s (attempt 2)...");
  if (waits.size() > 2) {
    EXPECT_EQ(waits[2], "Connection lost. Reconnecting in 8s (attempt 3)...");
  }
  // The least time is 4000 * 0.05 * 0.9 = 180 ms. The tenth taken off allows for stopped_at being
  // read a little after the 4 s wait was announced.
  EXPECT_GE(statuses.back().at - stopped_at,
            std::chrono::milliseconds(static_cast<int>(4000 * scale * 0.9)));
  // The reconnection compared against the first pin and did not report a new one.
  EXPECT_EQ(viewer.probe.fingerprint_calls().size(), 1u);
  viewer.session.stop();
  EXPECT_TRUE(viewer.session.wait_stopped(5s));
}

TEST_F(ViewerWithRealHost, FilesTravelBothWaysWhole) {
  RealHost host(config_dir.path(), 0);
  RealHostViewer viewer(host.port_now(), host.config.pairing_key());
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait_for_status("Connected to "));
  test::TempDir source;
  // 786,449 bytes, so the size is no multiple of 262,144 and the last 17 bytes must arrive too.
  std::string content(3 * 262144 + 17, '\0');
  // Bytes vary with their position (0, 221, 187, ...), so a lost or misplaced piece shows in the
  // comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  test::write_file(source / "to host.bin", content);
  // The extra four bytes make the two files differ, so one cannot pass for the other.
  test::write_file(source / "to viewer.bin", content + "tail");
  test::write_file(source / "empty.txt", "");

  // RealHostViewer to host: the host answers with its statuses, which the viewer shows.
  viewer.session.send_file(source / "to host.bin");
  const auto incoming = home.path() / "Downloads" / "Tarvok Remote Incoming";
  ASSERT_TRUE(viewer.probe.wait_for_status("Saved to "));
  EXPECT_TRUE(viewer.probe.count_status("Receiving file") >= 1);
  EXPECT_TRUE(viewer.probe.count_status("Sending to host.bin: 100%") == 1);
  EXPECT_EQ(test::read_file(incoming / "to host.bin"), content);

  // Host to viewer, into the same incoming folder (one home for both here).
  for (const char* name : {"to viewer.bin", "empty.txt"}) {
    // The work runs on the host's own loop, and get() blocks the test until it has a result: 1,
    // for the one connected viewer.
    auto sent = host.host->submit_send_file_to_clients(host.io.get_executor(), source / name);
    EXPECT_EQ(sent.get(), 1u);
    // Waits for this file's full path before the next is sent, so both transfers are finished when
    // the folder is checked.
    ASSERT_TRUE(viewer.probe.wait_for_status("File saved: " + (incoming / name).string())) << name;
  }
  EXPECT_EQ(test::read_file(incoming / "to viewer.bin"), content + "tail");
  EXPECT_TRUE(std::filesystem::exists(incoming / "empty.txt"));
  // An empty file must still be created, although it has no content to send.
  EXPECT_EQ(std::filesystem::file_size(incoming / "empty.txt"), 0u);
  EXPECT_EQ(viewer.probe.count_status("Receiving to viewer.bin: 100%"), 1u);
  viewer.session.stop();
  EXPECT_TRUE(viewer.session.wait_stopped(5s));
  // Nothing partial is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(incoming)) {
    // extension() gives the last suffix only: "to host.bin" gives ".bin", while "to host.bin.part"
    // would give ".part" and fail.
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

}  // namespace
}  // namespace tqr::viewer
