// The viewer against a small host of the test's own (support/scripted_host.h),
// for what a real host never does: over-long lines, frames at and over each
// limit, unexpected types, silence, odd pings and old protocol versions.
#include "support/scripted_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/image.h"
#include "platform/clipboard.h"
#include "protocol/messages.h"
#include "support/fake_tailscale.h"
#include "support/jpeg_picture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/event_queue.h"
#include "viewer/remote_client_session.h"
#include "viewer/session_probe.h"

namespace tqr::viewer {
namespace {

using namespace std::chrono_literals;
using test::ScriptedConnection;
using test::ScriptedHost;
using test::SessionProbe;

// Every duration of the session at a twentieth: the 20-second silence limit is 1 s.
constexpr double SCALE = 0.05;

// Ties one probe and one session to a scripted host, so that a test can drive a single run with
// run_once() or the whole supervisor with start() and stop(), and then read back what the
// callbacks collected.
struct Viewer {
  // The port is read from the host here, so the host has to exist first. The time scale and the
  // latency callback are set before any run can start.
  explicit Viewer(const ScriptedHost& host, double scale = SCALE)
      : session(test::local_profile(host.port()), test::TEST_KEY, probe.status(), probe.frames(),
                probe.fingerprints()) {
    session.scale_time_for_tests(scale);
    session.set_latency_callback(probe.latency());
  }
  // The text "(no report)" keeps the absence of a report apart from a report whose detail is
  // empty, so a failed comparison shows which of the two happened.
  std::string detail() const {
    const auto report = session.previous_disconnect();
    return report ? report->value("detail", "") : "(no report)";
  }
  // Must stay declared before the session. Members are built in this order and destroyed in
  // reverse, so the probe whose callbacks the session was given exists before it and outlives it.
  SessionProbe probe;
  RemoteClientSession session;
};

// The fill does not form a picture, which suits tests about lengths: a payload can be read whole
// without being decodable.
std::vector<unsigned char> bytes(std::size_t size, unsigned char fill = 'x') {
  return std::vector<unsigned char>(size, fill);
}

// A JSON object of exactly `size` bytes.
std::string padded_object(std::size_t size) {
  // The head takes 8 bytes and the closing quote and brace take 2, so a size of 8192 leaves 8182
  // letters between them. The size must be at least 10, because the unsigned subtraction below
  // would wrap around.
  const std::string head = R"({"pad":")";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// The limit counts the LF: 8191 bytes plus the LF make 8192 and pass, while one byte more is
// refused. Both sides of the edge are run, so a limit that is off by one in either direction fails
// a case.
TEST(ViewerHandshake, LineOfTheLimitIsReadAndOneByteMoreIsRefused) {
  const struct {
    std::size_t line_bytes;  // without the LF
    bool accepted;
  } cases[] = {{8191, true}, {8192, false}};
  for (const auto& c : cases) {
    ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
      conn.send_hello(test::Json::object(), c.line_bytes);
      conn.accept_auth();
      conn.close();
    });
    Viewer viewer(host);
    // The result is the same for both cases, so it cannot tell an accepted hello from a refused
    // one. The auth line and the detail below do that.
    EXPECT_TRUE(viewer.session.run_once());
    // The viewer answers a hello with its auth line only once it has accepted it, so the count is
    // 1 for the 8191-byte line and 0 for the longer one.
    EXPECT_EQ(host.auth_lines().size(), c.accepted ? 1u : 0u) << c.line_bytes;
    EXPECT_EQ(viewer.detail(),
              c.accepted ? "Remote computer disconnected" : "Invalid server handshake")
        << c.line_bytes;
  }
}

// A hello with the wrong protocol number leaves a disconnect report, unlike the rejections in the
// next test, which leave none.
TEST(ViewerHandshake, HelloOfAnotherProtocolIsAConnectionErrorAndRetried) {
  ScriptedHost host(test::TEST_KEY, [](ScriptedConnection& conn) {
    conn.send_hello({{"protocol", 2}});
    conn.wait_closed(5s);
  });
  Viewer viewer(host);
  EXPECT_TRUE(viewer.session.run_once());
  const auto report = viewer.session.previous_disconnect();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("detail", ""), "The remote app uses an incompatible protocol");
  EXPECT_EQ(report->value("phase", ""), "handshake");
  // The stream never began, so the time and message counters stay at zero. The defaults of -1 are
  // values the report cannot rightly hold, so an absent member fails the check and does not pass
  // as zero.
  EXPECT_EQ(report->value("seconds", -1.0), 0.0);
  // Reading with at() throws when the member is absent, so "idle" has to be in the report with an
  // explicit null.
  EXPECT_TRUE(report->at("idle").is_null());
  EXPECT_EQ(report->value("rx", -1), 0);
  // The viewer must give up on reading the hello, before it sends anything made from the pairing
  // key.
  EXPECT_TRUE(host.auth_lines().empty());
}

// Each row alters one step of an otherwise good handshake. A rejection is final: its text is the
// last status, there is no reconnect, and no disconnect report is kept.
TEST(ViewerHandshake, RejectionsEndTheSessionWithTheirTexts) {
  const std::string fingerprint_of_host = "(host)";
  const struct {
    const char* name;
    test::Json hello_changes;
    // When set, this line is sent in place of the whole auth exchange, and ok_changes is not used.
    // When empty, accept_auth() answers with ok_changes applied.
    std::optional<test::Json> answer;  // instead of auth_ok
    test::Json ok_changes;
    std::string status;
  } cases[] = {
      {"auth_error with a message", test::Json::object(),
       test::Json{{"type", "auth_error"}, {"code", "bad_key"}, {"message", "Wrong pairing key"}},
       test::Json::object(), "Wrong pairing key"},
      {"auth_error without one", test::Json::object(), test::Json{{"type", "auth_error"}},
       test::Json::object(), "Authentication rejected"},
      {"wrong server proof", test::Json::object(), std::nullopt,
       test::Json{{"server_proof", std::string(64, 'a')}},
       "Remote host must be upgraded to Tarvok Quest Remote 0.3.0 or newer"},
      {"no server proof", test::Json::object(), std::nullopt, test::Json{{"server_proof", ""}},
       "Remote host must be upgraded to Tarvok Quest Remote 0.3.0 or newer"},
      {"another mode", test::Json::object(), std::nullopt, test::Json{{"auth_mode", "tailscale"}},
       "Remote host changed the authentication mode"},
      {"advertised fingerprint differs", test::Json{{"fingerprint", std::string(95, 'A')}},
       std::nullopt, test::Json::object(), "TLS certificate fingerprint mismatch"},
  };
  for (const auto& c : cases) {
    ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
      conn.send_hello(c.hello_changes);
      if (c.answer) {
        conn.send_line(*c.answer);
      } else {
        conn.accept_auth(c.ok_changes);
      }
      // The script keeps its side open after the answer, so the session has to end by its own
      // decision and not because the host hung up.
      conn.wait_closed(5s);
    });
    Viewer viewer(host);
    test::LogCapture log;
    viewer.session.start();
    ASSERT_TRUE(viewer.probe.wait_for_state(SessionState::Kind::rejected)) << c.name;
    // Waiting for the stop before reading the statuses makes the last one final; a text sent after
    // the rejection would show up in the next check.
    ASSERT_TRUE(viewer.session.wait_stopped(5s)) << c.name;
    EXPECT_EQ(viewer.probe.texts().back(), c.status) << c.name;
    EXPECT_EQ(viewer.probe.last_state()->kind, SessionState::Kind::rejected) << c.name;
    // One connection and no "Connection lost." status together show that the supervisor did not
    // schedule another attempt.
    EXPECT_EQ(viewer.probe.count_status("Connection lost."), 0u) << c.name;
    EXPECT_EQ(host.connections(), 1) << c.name;
    EXPECT_FALSE(viewer.session.previous_disconnect()) << c.name;
    EXPECT_EQ(log.find(spdlog::level::warn, "Viewer session for Desk rejected: ").size(), 1u)
        << c.name;
  }
}

TEST(ViewerHandshake, TailscaleModeRejectsAPeerOutsideTheTailnetBeforeAnyTlsByte) {
  // Even a whois answer that claims the peer is the expected device does not
  // help an address outside 100.64.0.0/10.
  test::FakeTailscale tailscale;
  tailscale.set_status(test::status_answer());
  tailscale.set_whois("127.0.0.1", test::whois_answer("127.0.0.1"));
  // Set from inside the connection script, which is not reached unless the TLS handshake
  // completes.
  std::atomic<bool> tls_started{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection&) { tls_started = true; });
  test::SessionProbe probe;
  auto profile = test::local_profile(host.port());
  profile.auth_mode = "Tailscale";
  profile.stable_id = "nPEER";
  RemoteClientSession session(profile, "", probe.status(), probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_state(SessionState::Kind::rejected));
  ASSERT_TRUE(session.wait_stopped(5s));
  EXPECT_EQ(probe.texts().back(),
            "Auto-auth rejected: the destination is not the expected Ondrel-owned "
            "Windows device on Tailscale");
  EXPECT_EQ(probe.last_state()->kind, SessionState::Kind::rejected);
  // Gives the host time to run its script in case a handshake was under way; checking at once
  // could miss it.
  std::this_thread::sleep_for(100ms);
  // The TCP connection itself is made and counted. What must not follow is any TLS traffic over
  // it.
  EXPECT_EQ(host.connections(), 1);
  EXPECT_FALSE(tls_started.load());  // no ClientHello ever reached the host
  EXPECT_TRUE(host.auth_lines().empty());
}

// What a host sends after a good handshake, and how the run must end.
struct StreamCase {
  const char* name;
  // Runs on the host's side right after the handshake, and may send whole messages or bare
  // headers.
  std::function<void(ScriptedConnection&)> send;
  std::string detail;  // of the report; "Remote computer disconnected" when all was read
  test::Json ok_changes = test::Json::object();
};

// Runs every case against a fresh host and a fresh viewer, so nothing a refused message leaves
// behind can affect the next case. Each run must end in the stream phase with exactly the case's
// detail.
void run_stream_cases(const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) {
    ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
      conn.handshake({}, c.ok_changes);
      c.send(conn);
      // Close only once the viewer had the time to read what is there: a
      // refused header must end the run before its payload, which never comes.
      std::this_thread::sleep_for(200ms);
      // For messages the viewer accepts, this close is what ends the run, giving "Remote computer
      // disconnected". A refusal has to show its own detail, which proves it came before the
      // close.
      conn.close();
    });
    // Reads bounded by 5 s: a loaded machine may take a while over 32 MB.
    Viewer viewer(host, 0.25);
    // The run blocks here until the viewer refuses something or sees the close, so the report is
    // ready to read on the next line.
    EXPECT_TRUE(viewer.session.run_once()) << c.name;
    EXPECT_EQ(viewer.detail(), c.detail) << c.name;
    const auto report = viewer.session.previous_disconnect();
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->value("phase", ""), "stream") << c.name;
  }
}

TEST(ViewerReceiveLoop, FramesAtEachLimitAreReadAndOneByteMoreIsRefusedBeforeItsPayload) {
  // Announces a length and sends no payload. A viewer that tried to read the payload first would
  // see the close and report a disconnect, so the expected detail proves the length was judged
  // from the header.
  const auto header_only = [](std::uint8_t type, std::uint32_t length) {
    return [=](ScriptedConnection& conn) { conn.send_header(type, length); };
  };
  // Sends header and payload together, for lengths that must still be read to the end.
  const auto whole = [](std::uint8_t type, std::vector<unsigned char> payload) {
    return [=](ScriptedConnection& conn) { conn.send_message(type, payload); };
  };
  const std::string ended = "Remote computer disconnected";
  // The refused lengths are one byte past a round limit: 8388609 is 8 MiB plus 1, 65537 is 64 KiB
  // plus 1, 12582913 is 12 MiB plus 1 and 262145 is 256 KiB plus 1. The frame at its limit is
  // filler and no picture, so its case also shows that an undecodable frame does not end the run.
  run_stream_cases({
      {"frame at the limit", whole(protocol::MSG_FRAME, bytes(32000000)), ended},
      {"frame over", header_only(protocol::MSG_FRAME, 32000001), "Remote frame is too large"},
      {"h264 over", header_only(protocol::MSG_H264_FRAME, 8388609), "Remote frame is too large"},
      {"clipboard over", header_only(protocol::MSG_CLIPBOARD, 65537),
       "Clipboard payload is too large"},
      {"clipboard image over", header_only(protocol::MSG_CLIPBOARD_IMAGE, 12582913),
       "Clipboard image is too large"},
      {"stream report at the limit",
       whole(protocol::MSG_STATUS,
             [] {
               // Real JSON of exactly the limit, so that the report is accepted both for its
               // length and for its content.
               const std::string s = padded_object(8192);
               return std::vector<unsigned char>(s.begin(), s.end());
             }()),
       ended},
      {"stream report over", header_only(protocol::MSG_STATUS, 8193), "Stream report is too large"},
      {"keepalive over", header_only(protocol::MSG_KEEPALIVE, 8193),
       "Remote control message is too large"},
      {"file chunk over", header_only(protocol::MSG_FILE_CHUNK, 262145),
       "Unexpected incoming file chunk"},
      {"update package", header_only(protocol::MSG_UPDATE_APK, 10),
       "Unexpected message from remote computer"},
      {"input (a client's message)", header_only(protocol::MSG_INPUT, 2),
       "Unexpected message from remote computer"},
      {"no type at all", header_only(99, 0), "Unexpected message from remote computer"},
  });
}

// The frames here are sent whole and are far below the size limit, so the codec in force is the
// only ground for refusing them.
TEST(ViewerReceiveLoop, H264WithoutNegotiationEndsTheRunAfterItsPayload) {
  run_stream_cases({
      {"after auth_ok chose jpeg",
       [](ScriptedConnection& conn) { conn.send_message(protocol::MSG_H264_FRAME, bytes(100, 0)); },
       "Remote sent H.264 without negotiating it"},
      {"an empty video mode changes nothing",
       [](ScriptedConnection& conn) {
         // An empty payload must be neither an error nor a switch to H.264. If it were an error,
         // the detail would differ; if it were a switch, the frame after it would be accepted.
         conn.send_message(protocol::MSG_VIDEO_MODE, std::string());
         conn.send_message(protocol::MSG_H264_FRAME, bytes(100, 0));
       },
       "Remote sent H.264 without negotiating it"},
      {"a video mode back to JPEG",
       [](ScriptedConnection& conn) {
         // This case starts with H.264 agreed in auth_ok, so the refusal depends on the mode
         // message having taken effect before the frame behind it is looked at.
         conn.send_message(protocol::MSG_VIDEO_MODE, std::string(R"({"codec":"JPEG"})"));
         conn.send_message(protocol::MSG_H264_FRAME, bytes(100, 0));
       },
       "Remote sent H.264 without negotiating it", test::Json{{"video_codec", "h264"}}},
  });
}

// After one keepalive the host stays silent with the connection open, so nothing but the viewer's
// own read limit can end the run.
TEST(ViewerReceiveLoop, SilenceEndsTheRunWithATimeOutAndTheIdleTime) {
  ScriptedHost host(test::TEST_KEY, [](ScriptedConnection& conn) {
    conn.handshake();
    // This message accounts for the count of 1 in "rx", and the idle time runs from its arrival.
    conn.send_message(protocol::MSG_KEEPALIVE);
    // Far longer than the scaled limit of 1 s, so the host does not close first and turn the
    // time-out into a disconnect.
    conn.wait_closed(20s);
  });
  Viewer viewer(host);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(viewer.session.run_once());
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto report = viewer.session.previous_disconnect();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("reason", ""), "TimeoutError");
  EXPECT_EQ(report->value("phase", ""), "stream");
  EXPECT_EQ(report->value("rx", -1), 1);
  // 20 seconds at the test's scale.
  const double limit = 20 * SCALE;
  // With a limit of 1 s the idle time has to lie between 0.9 s and 2 s. The lower bound catches a
  // limit that fires early, and the upper one leaves room for a busy machine.
  EXPECT_GE(report->value("idle", 0.0), limit * 0.9);
  EXPECT_LE(report->value("idle", 0.0), limit + 1.0);
  EXPECT_GE(report->value("seconds", 0.0), limit * 0.9);
  EXPECT_LT(took, limit + 5.0);
  // The default is the opposite of the expected value, so a report without this member fails too.
  EXPECT_FALSE(report->value("stopped_locally", true));
  EXPECT_FALSE(report->value("net_changed", true));
  EXPECT_TRUE(report->at("sender").is_null());
}

// Seconds on the steady clock. The scripted host runs in the same process as the viewer, so a ping
// made here can be compared with the viewer's clock.
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Packs a double into the 8-byte payload of a ping, most significant byte first. For 1.0 the bits
// are 0x3FF0000000000000, so the result starts with 3F F0 and six zero bytes follow.
std::vector<unsigned char> ping_of(double seconds) {
  std::uint64_t bits = 0;
  // Copying the bits into an integer and shifting them out gives the same byte order on any
  // machine, which copying the double straight into the output would not.
  std::memcpy(&bits, &seconds, sizeof bits);
  std::vector<unsigned char> out(8);
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  return out;
}

// The host offers only "stats", so the viewer sends no pings of its own and the latencies counted
// here come from the three messages of the script.
TEST(ViewerReceiveLoop, PingEchoesGiveLatencyAndOtherLengthsAreIgnored) {
  ScriptedHost host(test::TEST_KEY, [](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    // One byte short of a ping. It must be skipped without a latency and without ending the run,
    // or the two pings behind it would not be seen.
    conn.send_message(protocol::MSG_PING, bytes(7, 0));
    // A time ahead of the viewer's clock would give a negative latency of about -1000 s; the first
    // check below expects it to be held at 0.
    conn.send_message(protocol::MSG_PING, ping_of(monotonic_now() + 1000.0));  // in the future
    conn.send_message(protocol::MSG_PING, ping_of(monotonic_now() - 0.25));
    // Leaves the viewer time to read what was sent before the connection goes away.
    std::this_thread::sleep_for(300ms);
    conn.close();
  });
  Viewer viewer(host);
  viewer.session.run_once();
  const auto latencies = viewer.probe.latencies();
  ASSERT_EQ(latencies.size(), 2u);
  EXPECT_EQ(latencies[0], 0.0);
  // Latencies are in milliseconds, so a ping stamped 0.25 s ago gives at least 250. Sending and
  // scheduling add to that, hence the loose upper bound.
  EXPECT_GE(latencies[1], 250.0);
  EXPECT_LT(latencies[1], 2000.0);
}

// The host name comes from auth_ok and starts each text. 6200 kbit/s is shown as 6.2 Mbit/s and
// 450 as 0.5, rounded to one decimal, and the dropped count appears only when it is not zero.
TEST(ViewerReceiveLoop, StreamReportBecomesTheStatisticsText) {
  ScriptedHost host(test::TEST_KEY, [](ScriptedConnection& conn) {
    conn.handshake({}, {{"host", "DESK-PC"}});
    conn.send_message(protocol::MSG_STATUS,
                      std::string(R"({"fps":29.8,"dropped":3,"bitrate_kbps":6200,"backlog":0})"));
    conn.send_message(protocol::MSG_STATUS,
                      std::string(R"({"fps":12,"dropped":0,"bitrate_kbps":450,"backlog":0})"));
    // An empty object is a valid report: absent numbers count as zero and still produce a text.
    conn.send_message(protocol::MSG_STATUS, std::string(R"({})"));
    std::this_thread::sleep_for(300ms);
    conn.close();
  });
  Viewer viewer(host);
  viewer.session.run_once();
  const auto texts = viewer.probe.texts();
  // Looks for the exact text anywhere in the list, so the order of the statuses is not checked
  // here.
  const auto has = [&](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  };
  EXPECT_TRUE(has("Connected to DESK-PC"));
  EXPECT_TRUE(has("DESK-PC - 29.8 fps, 6.2 Mbit/s, 3 dropped"));
  EXPECT_TRUE(has("DESK-PC - 12.0 fps, 0.5 Mbit/s"));
  EXPECT_TRUE(has("DESK-PC - 0.0 fps, 0.0 Mbit/s"));
}

// Checks two things on one connection: a feature the host does not list is not used, and an input
// event too long to send costs that event alone.
TEST(ViewerSender, HostWithoutPingGetsNoPingsAndLongInputIsDroppedAlone) {
  std::atomic<int> pings{0};
  std::vector<std::string> inputs;
  std::mutex mutex;
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    // The list names "stats" and leaves out ping, which is what keeps the viewer from sending any.
    conn.handshake({{"features", {"stats"}}});
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      auto message = conn.read_message(100ms);
      // Nothing arrived within 100 ms; the loop goes round again so that the time limit is still
      // looked at.
      if (!message) continue;
      if (message->type == protocol::MSG_PING) ++pings;
      if (message->type == protocol::MSG_INPUT) {
        std::lock_guard lock(mutex);
        inputs.push_back(message->text());
      }
    }
    conn.close();
  });
  Viewer viewer(host);
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait_for_status("Connected to "));
  // The long text goes first and the key second. The key arriving shows that the sender went on
  // after dropping the text.
  viewer.session.send_event(protocol::TextEvent{std::string(9000, 'a')});
  viewer.session.send_event(protocol::KeyEvent{"a", true});
  ASSERT_TRUE(viewer.probe.wait_for_status("Connection lost."));
  viewer.session.stop();
  EXPECT_TRUE(viewer.session.wait_stopped(5s));
  EXPECT_EQ(pings.load(), 0);
  // The script fills the list on the host's thread, so the final look at it takes the same lock.
  std::lock_guard lock(mutex);
  EXPECT_EQ(inputs, std::vector<std::string>{R"({"event":"key","key":"a","down":true})"});
  EXPECT_TRUE(viewer.probe.latencies().empty());
}

// The counterpart of the test above: the default handshake offers ping, so pings flow, and each
// echo must turn into a latency.
TEST(ViewerSender, PingsAndKeepalivesFlowAndEchoesBecomeLatency) {
  std::atomic<int> pings{0};
  std::atomic<int> keepalives{0};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      auto message = conn.read_message(100ms);
      if (!message) continue;
      if (message->type == protocol::MSG_PING) {
        ++pings;
        // The payload goes back unchanged because it carries the viewer's own send time; the
        // viewer works out the latency from it.
        conn.send_message(protocol::MSG_PING, message->payload);  // the host's echo
      }
      if (message->type == protocol::MSG_KEEPALIVE) ++keepalives;
    }
    conn.close();
  });
  Viewer viewer(host);
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait_for_status("Connection lost."));
  viewer.session.stop();
  EXPECT_TRUE(viewer.session.wait_stopped(5s));
  // Over 2 s: a ping every 50 ms and a keepalive every 250 ms at this scale.
  EXPECT_GE(pings.load(), 10);
  EXPECT_GE(keepalives.load(), 3);
  EXPECT_GE(viewer.probe.latencies().size(), 10u);
}

// Fills the queue behind a sender that cannot move, then offers one item of each kind: a pointer
// move vanishes without a log line, a key leaves a warning, and a file is refused with an
// exception.
TEST(ViewerSender, AFullQueueDropsPointerMovesSilentlyAndWarnsForOtherInput) {
  // Lets the script's loop return. The script does not touch the connection while it waits, so it
  // would not notice the viewer leaving.
  std::atomic<bool> done{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    // Never reads: the sender is soon stuck in the middle of the file.
    while (!done) std::this_thread::sleep_for(10ms);
  });
  test::TempDir dir;
  // 64 MiB, far more than the socket buffers are expected to take, so the sender is still busy
  // with the file when the buffers are full.
  test::write_file(dir / "big.bin", std::string(64u << 20, 'f'));
  // The log is taken over before any session thread can write to it.
  test::LogCapture log;
  const auto full_warnings = [&] {
    return log.find(spdlog::level::warn, "Viewer input queue is full").size();
  };
  // No time scale is set in this test. The 20-second silence limit stays at its real length, so
  // the mute host is not cut off while the queue fills.
  test::SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  session.send_file(dir / "big.bin");
  // The sender goes on writing input between the chunks it holds back until
  // the system takes no more; text events fill that quickly. Then the queue
  // stays full.
  const protocol::TextEvent filler{std::string(7000, 't')};
  // A full queue may be just a moment before the sender takes the next item. The condition
  // therefore tops it up, waits 300 ms and accepts it only if nothing has been taken out
  // meanwhile.
  ASSERT_TRUE(probe.wait([&] {
    while (session.queued_items() < EVENT_QUEUE_CAPACITY) session.send_event(filler);
    std::this_thread::sleep_for(300ms);
    return session.queued_items() == EVENT_QUEUE_CAPACITY;
  }));
  // The checks compare against this count and not against zero, so warnings from the filling above
  // would not disturb them.
  const auto before = full_warnings();
  session.send_event(protocol::PointerEvent{0.1, 0.1});
  EXPECT_EQ(full_warnings(), before);
  session.send_event(protocol::KeyEvent{"a", true});
  EXPECT_EQ(full_warnings(), before + 1);
  // A file is something the user asked for, so the caller has to learn that it was not queued.
  // Only std::runtime_error is caught; another exception type fails the test.
  try {
    session.send_file(dir / "big.bin");
    ADD_FAILURE() << "a file was queued into a full queue";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "transfer queue is full");
  }
  done = true;
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
}

// An in-memory clipboard standing in for the system's, so the echo rules can be
// watched write by write. It holds text or a PNG picture, one at a time.
class MemoryClipboard : public platform::SystemClipboard {
 public:
  // The number rises with each change, whoever made it, so a poll can notice a change without
  // comparing contents.
  std::uint32_t sequence() override {
    std::lock_guard lock(mutex_);
    return sequence_;
  }
  std::optional<std::string> get_text() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Replaces whatever was there, picture included, as a system clipboard would. The sequence rises
  // for the session's own writes as well, so the session itself has to recognise them and not send
  // them back.
  bool set_text(std::string_view utf8) override {
    std::lock_guard lock(mutex_);
    text_ = std::string(utf8);
    png_.reset();
    ++sequence_;
    ++writes_;
    return true;
  }
  bool has_image() override {
    std::lock_guard lock(mutex_);
    return png_.has_value();
  }
  std::optional<platform::ClipboardImageData> get_image() override {
    std::lock_guard lock(mutex_);
    if (!png_) return std::nullopt;
    // Hands out a copy made under the lock, so a later write cannot change what the caller is
    // reading.
    return platform::ClipboardImageData{platform::ClipboardImageFormat::png, *png_};
  }
  platform::ClipboardImageFormat image_format_for_set() const override {
    return platform::ClipboardImageFormat::png;
  }
  // Mirrors set_text(): storing a picture removes the text. The tests rely on this to tell whether
  // a later text really landed.
  bool set_image(const std::vector<std::uint8_t>& png) override {
    std::lock_guard lock(mutex_);
    png_ = png;
    text_.reset();
    ++sequence_;
    ++writes_;
    return true;
  }
  // A user's copy: counts as a change, not as one of the session's writes.
  void user_copies(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ = text;
    png_.reset();
    ++sequence_;
  }
  // Leaves writes_ alone, so that writes() goes on counting only what the session stored.
  void user_copies_picture(const std::vector<std::uint8_t>& png) {
    std::lock_guard lock(mutex_);
    png_ = png;
    text_.reset();
    ++sequence_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  // Session threads and the test thread both use the clipboard. It is mutable because writes() is
  // const and still has to lock.
  mutable std::mutex mutex_;
  std::uint32_t sequence_ = 1;
  std::optional<std::string> text_;
  std::optional<std::vector<std::uint8_t>> png_;
  int writes_ = 0;
};

// The single value fills all three channels, so 90 gives an even grey and not a red. A 6 by 5
// picture takes 90 bytes before encoding.
std::vector<std::uint8_t> png_picture(int width, int height, std::uint8_t red) {
  desktop::Image image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  // The width is widened before the multiplication, so the product is not computed in int.
  image.pixels.assign(static_cast<std::size_t>(width) * height * 3, red);
  return desktop::encode_png(image);
}

TEST(ViewerClipboard, SameTextIsSentOnceAndReceivedTextNeverGoesBack) {
  std::mutex mutex;
  std::vector<std::string> at_host;
  // Holds the host's messages back until the user's copies have been made, so the two directions
  // do not mix.
  std::atomic<bool> send_now{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    bool sent = false;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      if (send_now && !sent) {
        // The same text twice: the second must not touch the viewer's clipboard.
        conn.send_message(protocol::MSG_CLIPBOARD, std::string(R"({"text":"from the host"})"));
        conn.send_message(protocol::MSG_CLIPBOARD, std::string(R"({"text":"from the host"})"));
        sent = true;
      }
      auto message = conn.read_message(20ms);
      if (message && message->type == protocol::MSG_CLIPBOARD) {
        std::lock_guard lock(mutex);
        at_host.push_back(test::Json::parse(message->text()).value("text", ""));
      }
    }
    conn.close();
  });
  auto clipboard = std::make_shared<MemoryClipboard>();
  Viewer viewer(host);
  // Put in place before start(), so the session does not touch the real clipboard of the machine
  // running the test.
  viewer.session.use_clipboard_for_tests(clipboard);
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait_for_status("Connected to "));
  clipboard->user_copies("copied here");
  std::this_thread::sleep_for(200ms);     // several polls at this scale
  // The sequence rises although the text is equal, so the session sees a change. Only comparing
  // the text with what it last sent keeps it from sending it again.
  clipboard->user_copies("copied here");  // the same text again
  std::this_thread::sleep_for(200ms);
  send_now = true;
  ASSERT_TRUE(viewer.probe.wait_for_status("Clipboard received from remote PC"));
  // Leaves time for the second of the two equal messages to be handled and for a wrong echo to
  // reach the host.
  std::this_thread::sleep_for(300ms);
  viewer.session.stop();
  EXPECT_TRUE(viewer.session.wait_stopped(5s));
  EXPECT_EQ(viewer.probe.count_status("Clipboard received from remote PC"), 1u);
  // Two equal messages came in and one write was made. The user's copies are not part of this
  // number.
  EXPECT_EQ(clipboard->writes(), 1);
  EXPECT_EQ(clipboard->get_text(), "from the host");
  std::lock_guard lock(mutex);
  // The list must hold exactly one entry: a second one would be either the repeated copy or the
  // host's own text coming back.
  EXPECT_EQ(at_host, std::vector<std::string>{"copied here"});
}

// The clipboard holds one thing at a time: text, a picture, then the same
// text again is three changes, and each reaches the host; and what the host
// sends is never sent back to it, whichever kind came before.
TEST(ViewerClipboard, TextAfterAPictureIsSentAgainAndNothingReceivedGoesBack) {
  std::mutex mutex;
  std::vector<std::string> at_host;  // "text:<text>" or "picture"
  std::atomic<bool> host_sends{false};
  // Its size differs from that of the picture the viewer's user copies, so the two PNGs are not
  // the same data.
  const auto host_picture = png_picture(6, 5, 90);
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake({{"features", {"stats"}}});
    bool sent = false;
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until) {
      if (host_sends && !sent) {
        // A picture, then the text the viewer sent first: both must land, and
        // neither come back.
        conn.send_message(protocol::MSG_CLIPBOARD_IMAGE, host_picture);
        // Gives the viewer time to store the picture before the text arrives, so the two are
        // handled as separate changes in this order.
        std::this_thread::sleep_for(200ms);
        // Equal to the text last sent by the viewer. It must still be written, because the
        // clipboard holds a picture by then; comparing with the last text alone would skip it.
        conn.send_message(protocol::MSG_CLIPBOARD, std::string(R"({"text":"T"})"));
        sent = true;
      }
      auto message = conn.read_message(20ms);
      if (!message) continue;
      std::lock_guard lock(mutex);
      if (message->type == protocol::MSG_CLIPBOARD) {
        at_host.push_back("text:" + test::Json::parse(message->text()).value("text", ""));
      } else if (message->type == protocol::MSG_CLIPBOARD_IMAGE) {
        at_host.push_back("picture");
      }
    }
    conn.close();
  });
  auto clipboard = std::make_shared<MemoryClipboard>();
  Viewer viewer(host);
  viewer.session.use_clipboard_for_tests(clipboard);
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait_for_status("Connected to "));
  // Waits until the host has seen at least this many clipboard messages.
  const auto received = [&](std::size_t count) {
    return viewer.probe.wait([&] {
      std::lock_guard lock(mutex);
      return at_host.size() >= count;
    });
  };
  clipboard->user_copies("T");
  // Each copy must reach the host before the next is made. The clipboard holds one item, so a
  // faster second copy would replace the first before a poll saw it.
  ASSERT_TRUE(received(1));
  clipboard->user_copies_picture(png_picture(4, 3, 200));
  ASSERT_TRUE(received(2));
  clipboard->user_copies("T");
  ASSERT_TRUE(received(3));
  host_sends = true;
  ASSERT_TRUE(viewer.probe.wait_for_status("Clipboard received from remote PC"));
  std::this_thread::sleep_for(500ms);  // many polls at this scale
  viewer.session.stop();
  EXPECT_TRUE(viewer.session.wait_stopped(5s));
  EXPECT_EQ(viewer.probe.count_status("Clipboard image received from remote PC"), 1u);
  // Storing the host's picture cleared the text, so "T" can be here only if the host's text was
  // written after it.
  EXPECT_EQ(clipboard->get_text(), "T");
  std::lock_guard lock(mutex);
  // Exactly the user's three changes. A picture or text coming back from the host's messages would
  // add a fourth entry.
  EXPECT_EQ(at_host, (std::vector<std::string>{"text:T", "picture", "text:T"}));
}

// The session runs in real time, where a read may wait 20 s. Stopping within 2 s shows that stop()
// interrupts the read and does not wait for its limit.
TEST(ViewerSupervisor, StopEndsABlockedReadAtOnce) {
  ScriptedHost host(test::TEST_KEY, [](ScriptedConnection& conn) {
    conn.handshake();
    conn.wait_closed(30s);
  });
  SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());  // real time: 20 s reads
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connected to "));
  // Gives the receive loop time to settle into a blocked read, which is the state under test.
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  session.stop();
  EXPECT_TRUE(session.wait_stopped(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(probe.texts().back(), "Disconnected");
  EXPECT_EQ(probe.last_state()->kind, SessionState::Kind::closed);
  const auto report = session.previous_disconnect();
  ASSERT_TRUE(report);
  // A local stop leaves a report too, marked as such. The default of false makes an absent member
  // fail.
  EXPECT_TRUE(report->value("stopped_locally", false));
}

// The waits double from 2 s and level off at 30 s. At a scale of 0.02 the first five add up to 60
// s * 0.02, or 1.2 s.
TEST(ViewerSupervisor, FailedConnectsWaitOnTheScheduleAndStopEndsTheWait) {
  std::uint16_t port = 0;
  {
    // Opened only to be given a free port and closed again at the end of the block, so connects to
    // that port are refused.
    ScriptedHost closed(test::TEST_KEY, [](ScriptedConnection&) {});
    port = closed.port();
  }  // nothing listens there any more
  SessionProbe probe;
  RemoteClientSession session(test::local_profile(port), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  constexpr double scale = 0.02;
  session.scale_time_for_tests(scale);
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connection lost. Reconnecting in 30s (attempt 6)...", 30s));
  // Lets the sixth wait begin, so that stop() has a wait to interrupt.
  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  session.stop();
  EXPECT_TRUE(session.wait_stopped(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms);  // 30 s * 0.02 = 600 ms wait left
  const auto statuses = probe.statuses();
  std::vector<std::string> waits;
  std::vector<double> gaps;
  // A gap is the time from a "Connection lost." status to whatever status follows it, which is the
  // next attempt starting.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // rfind() with position 0 looks only at the start of the text, so this skips statuses that do
    // not begin with these words.
    if (statuses[i].text.rfind("Connection lost.", 0) != 0) continue;
    waits.push_back(statuses[i].text);
    if (i + 1 < statuses.size()) {
      gaps.push_back(std::chrono::duration<double>(statuses[i + 1].at - statuses[i].at).count());
    }
  }
  EXPECT_EQ(waits, (std::vector<std::string>{
                       "Connection lost. Reconnecting in 2s (attempt 1)...",
                       "Connection lost. Reconnecting in 4s (attempt 2)...",
                       "Connection lost. Reconnecting in 8s (attempt 3)...",
                       "Connection lost. Reconnecting in 16s (attempt 4)...",
                       "Connection lost. Reconnecting in 30s (attempt 5)...",
                       "Connection lost. Reconnecting in 30s (attempt 6)...",
                   }));
  const double expected[] = {2, 4, 8, 16, 30};
  ASSERT_GE(gaps.size(), 5u);
  // The sixth wait is left out because stop() cuts it short. For the first, 2 s * 0.02 is 40 ms,
  // so its gap must be at least 36 ms and below 1.04 s.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(gaps[i], expected[i] * scale * 0.9) << i;
    EXPECT_LT(gaps[i], expected[i] * scale + 1.0) << i;
  }
}

// A run that streamed long enough starts the count again: its end is attempt 1 with a wait shown
// as 0s. The failed handshake after it is attempt 2 and takes the schedule's 4 s, not the 2 s of a
// first failure.
TEST(ViewerSupervisor, AStableRunIsFollowedByTheShortWaitThenTheSchedule) {
  std::atomic<int> connection{0};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    // The script runs again for each connection, and the counter decides which part it plays.
    if (++connection == 1) {
      conn.handshake();
      // 45 "seconds" of streaming at the scale, with keepalives against the silence limit.
      for (int i = 0; i < 45; ++i) {
        conn.send_message(protocol::MSG_KEEPALIVE);
        // 1000 ms at the scale of 0.02 is 20 ms, so 45 rounds take about 0.9 s. The silence limit
        // is 0.4 s at this scale, so without the keepalives the viewer would leave first.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 * 0.02)));
      }
    }
    conn.close();  // the next connection fails in the handshake
  });
  SessionProbe probe;
  RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                              probe.frames(), probe.fingerprints());
  session.scale_time_for_tests(0.02);
  session.start();
  ASSERT_TRUE(probe.wait_for_status("Connection lost. Reconnecting in 4s (attempt 2)...", 30s));
  session.stop();
  EXPECT_TRUE(session.wait_stopped(5s));
  std::vector<std::string> waits;
  for (const auto& text : probe.texts())
    if (text.rfind("Connection lost.", 0) == 0) waits.push_back(text);
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], "Connection lost. Reconnecting in 0s (attempt 1)...");
  EXPECT_EQ(waits[1], "Connection lost. Reconnecting in 4s (attempt 2)...");
}

TEST(ViewerDecoder, DecoderFailureReconnectsAskingForJpegWithTheReport) {
  // A host whose stream never decodes: slices of a picture set it never sent.
  // The decoder reports each; after 5 s of errors it gives up.
  ScriptedHost host(test::TEST_KEY, [](ScriptedConnection& conn) {
    conn.handshake({}, {{"video_codec", "h264"}});
    // Sending throws once the viewer has closed its side, which is how this loop normally ends;
    // the 500 rounds are only an upper bound of about 10 s.
    try {
      for (int i = 0; i < 500; ++i) {
        conn.send_message(
            protocol::MSG_H264_FRAME,
            std::vector<unsigned char>{0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9A});
        std::this_thread::sleep_for(20ms);
      }
    } catch (const std::exception&) {
      // the viewer has gone to reconnect
    }
    conn.close();
  });
  Viewer viewer(host);
  test::LogCapture log;
  EXPECT_TRUE(viewer.session.run_once());
  EXPECT_TRUE(viewer.session.h264_failed());
  // Falling back to JPEG is not counted as a failed attempt, so the reconnect does not move along
  // the waiting schedule.
  EXPECT_EQ(viewer.session.attempt(), 0);
  EXPECT_TRUE(
      viewer.probe.wait_for_status("H.264 decoder unavailable. Reconnecting using JPEG...", 1s));
  const auto report = viewer.session.previous_disconnect();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("reason", ""), "H264DecodeError");
  EXPECT_EQ(report->size(), 3u);  // reason, detail, seconds only
  EXPECT_EQ(log.find(spdlog::level::warn,
                     "Viewer decoder for Desk failed; reconnecting using JPEG "
                     "for this session: ")
                .size(),
            1u);
  // The same script answers again and chooses H.264 for a viewer that now offers only JPEG, so
  // this run fails as well. It is made for the auth line it sends.
  viewer.session.run_once();
  const auto auths = host.auth_lines();
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0]["video_codecs"], (test::Json{"h264", "jpeg"}));
  // The first connection has no earlier run to report, so the member is left out and not sent
  // empty.
  EXPECT_FALSE(auths[0].contains("previous_disconnect"));
  EXPECT_EQ(auths[1]["video_codecs"], (test::Json{"jpeg"}));
  EXPECT_EQ(auths[1]["previous_disconnect"]["reason"], "H264DecodeError");
  // The auth line's members in their order.
  std::vector<std::string> keys;
  // The comparison depends on Json keeping its members in the order of the line; the expected list
  // is not alphabetical.
  for (const auto& [key, value] : auths[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "protocol", "device", "version_code",
                                            "app_version", "auth_mode", "video_codecs", "features",
                                            "previous_disconnect", "proof"}));
}

// --- Runs: what belongs to one connection attempt ends with it ---------------

TEST(ViewerRun, InputQueuedWhenARunEndsNeverReachesTheNextHost) {
  std::atomic<int> connection{0};
  std::atomic<bool> end_first{false};
  std::atomic<int> inputs_at_second{0};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    if (++connection == 1) {
      conn.handshake({{"features", {"stats"}}});
      // Never reads: the sender soon waits in the middle of a write, with
      // input still queued behind it.
      const auto until = std::chrono::steady_clock::now() + 30s;
      // Ends after 30 s even if the flag is never set, so a failing test does not hang on the
      // host's thread.
      while (!end_first && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      conn.close();
      return;
    }
    conn.handshake({{"features", {"stats"}}});
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      auto message = conn.read_message(50ms);
      // Any input at all counts as a failure, since the test sends no events after the first
      // connection ends.
      if (message && message->type == protocol::MSG_INPUT) ++inputs_at_second;
    }
    conn.close();
  });
  Viewer viewer(host, 1.0);  // the silent first host is not cut off for 20 s
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait_for_status("Connected to "));
  // A key held down among the filler: what the second host must never get
  // without the first host having had its release.
  viewer.session.send_event(protocol::KeyEvent{"shift", true});
  const protocol::TextEvent filler{std::string(7000, 't')};
  // The queue has to stay full for 300 ms, which shows that the sender is stuck in a write and
  // that input is really left over when the run ends.
  ASSERT_TRUE(viewer.probe.wait([&] {
    while (viewer.session.queued_items() < EVENT_QUEUE_CAPACITY) {
      viewer.session.send_event(filler);
    }
    std::this_thread::sleep_for(300ms);
    return viewer.session.queued_items() == EVENT_QUEUE_CAPACITY;
  }));
  end_first = true;
  ASSERT_TRUE(viewer.probe.wait([&] { return connection.load() == 2; }));
  ASSERT_TRUE(viewer.probe.wait_for_status("Connected to ", 10s));
  // Longer than the 1.5 s the second script spends reading, so late input would still be counted
  // before the check.
  std::this_thread::sleep_for(2s);
  viewer.session.stop();
  EXPECT_TRUE(viewer.session.wait_stopped(5s));
  EXPECT_EQ(inputs_at_second.load(), 0);
}

// Aims stop() at different moments of starting, connecting and shaking hands. Wherever it lands,
// the session must stop and its last state must be closed.
TEST(ViewerRun, StopRacingTheStartOfARunEndsIt) {
  ScriptedHost host(test::TEST_KEY, [](ScriptedConnection& conn) {
    conn.handshake();
    conn.wait_closed(10s);
  });
  for (int round = 0; round < 40; ++round) {
    SessionProbe probe;
    RemoteClientSession session(test::local_profile(host.port()), test::TEST_KEY, probe.status(),
                                probe.frames(), probe.fingerprints());
    session.start();
    // Even rounds stop at once. Odd ones wait 200 microseconds per round number, from 0.2 ms in
    // round 1 to 7.8 ms in round 39.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    session.stop();
    ASSERT_TRUE(session.wait_stopped(5s)) << round;
    EXPECT_EQ(probe.last_state()->kind, SessionState::Kind::closed) << round;
  }
}

// --- A hostile or broken host --------------------------------------------------

TEST(ViewerHostileHost, H264ThatWasNotOfferedIsAProtocolErrorOnTheNormalSchedule) {
  // The viewer offers JPEG only, as after its decoder failed.
  const struct {
    const char* name;
    test::Json ok_changes;
    // Sent after auth_ok, in this order. The first case needs none, because the choice in auth_ok
    // is already the error.
    std::vector<std::pair<std::uint8_t, std::string>> messages;
    std::string detail;
  } cases[] = {
      {"auth_ok chooses h264",
       {{"video_codec", "h264"}},
       {},
       "Remote chose H.264, which this viewer did not offer"},
      {"a video mode switches to h264",
       test::Json::object(),
       {{protocol::MSG_VIDEO_MODE, R"({"codec":"h264","width":1920,"height":1080})"}},
       "Remote switched to H.264, which this viewer did not offer"},
  };
  for (const auto& c : cases) {
    ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
      conn.handshake({}, c.ok_changes);
      for (const auto& [type, payload] : c.messages) conn.send_message(type, payload);
      // The refusal must come from the choice or the mode switch before it. If this frame were
      // what ended the run, the detail would be a different one.
      conn.send_message(protocol::MSG_H264_FRAME, bytes(100, 0));
      conn.wait_closed(5s);
    });
    Viewer viewer(host, 0.02);
    // Set before start(), so the very first auth line already offers JPEG alone.
    viewer.session.offer_jpeg_only_for_tests();
    viewer.session.start();
    // Attempt 2 waits 4 s: a refusal does not start the count again.
    ASSERT_TRUE(viewer.probe.wait_for_status("Connection lost. Reconnecting in 4s (attempt 2)..."))
        << c.name;
    viewer.session.stop();
    EXPECT_TRUE(viewer.session.wait_stopped(5s)) << c.name;
    const auto report = viewer.session.previous_disconnect();
    ASSERT_TRUE(report) << c.name;
    // Must not be "H264DecodeError": that reason would bring the immediate JPEG reconnect, and a
    // host repeating the mistake would be retried without the growing waits.
    EXPECT_EQ(report->value("reason", ""), "ProtocolError") << c.name;
    EXPECT_EQ(report->value("detail", ""), c.detail) << c.name;
    EXPECT_FALSE(viewer.session.h264_failed()) << c.name;
    // Several connections were made by now, and the offer must be the same in each of their auth
    // lines.
    for (const auto& auth : host.auth_lines()) {
      EXPECT_EQ(auth["video_codecs"], (test::Json{"jpeg"})) << c.name;
    }
  }
}

TEST(ViewerHostileHost, ABrokenPictureNeverStopsTheOnesAfterIt) {
  // Neither side is a multiple of 8, so the good picture also has partly filled blocks at its
  // right and bottom edges.
  const auto good = test::encode_jpeg_picture(33, 17, {200, 100, 20});
  std::vector<unsigned char> unknown_marker = good;
  // The extra segment goes in behind the two-byte start marker, so the data still begins like a
  // JPEG and the trouble comes after that.
  unknown_marker.insert(unknown_marker.begin() + 2, {0xff, 0x02, 0x00, 0x04, 0x00, 0x00});
  const std::vector<std::vector<unsigned char>> broken = {
      unknown_marker,
      test::with_claimed_size(good, 65535, 17),
      test::with_claimed_size(good, 16384, 16384),  // over the announced screen
      std::vector<unsigned char>(good.begin(), good.begin() + good.size() * 2 / 3),
  };
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake();
    // A good picture follows each broken one, so a decoder left in a bad state by any of the four
    // would lose the frame right behind it.
    for (const auto& picture : broken) {
      conn.send_message(protocol::MSG_FRAME, picture);
      conn.send_message(protocol::MSG_FRAME, good);
    }
    std::this_thread::sleep_for(300ms);
    conn.close();
  });
  Viewer viewer(host);
  EXPECT_TRUE(viewer.session.run_once());
  const auto frames = viewer.probe.frame_list();
  // Four broken and four good pictures are sent and four frames are expected: a broken picture
  // gives no frame, not even a partial one.
  ASSERT_EQ(frames.size(), broken.size());
  for (const auto& frame : frames) {
    EXPECT_EQ(frame->width, 33);
    EXPECT_EQ(frame->height, 17);
  }
  // The stream went on: the run ended only when the host closed.
  EXPECT_EQ(viewer.detail(), "Remote computer disconnected");
}

// A clipboard that takes pictures only when the test lets it: storing a large
// picture takes seconds on a real system, and the stream must not wait for it.
class HeldPictureClipboard : public MemoryClipboard {
 public:
  bool set_image(const std::vector<std::uint8_t>& png) override {
    {
      // The gate has its own mutex, apart from the one in the base class, so the clipboard can
      // still be read while a picture is held here.
      std::unique_lock lock(gate_mutex_);
      entered_ = true;
      gate_changed_.notify_all();
      // The condition is checked before waiting, so a gate that is already open lets the caller
      // straight through and a stray wake-up does not.
      gate_changed_.wait(lock, [&] { return open_; });
    }
    return MemoryClipboard::set_image(png);
  }
  bool entered() {
    std::lock_guard lock(gate_mutex_);
    return entered_;
  }
  // The gate stays open once opened, so calling this a second time changes nothing.
  void open() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    gate_changed_.notify_all();
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  // Stays true after the first picture; the test uses it to learn that a write has begun.
  bool entered_ = false;
  bool open_ = false;
};

TEST(ViewerHostileHost, FramesKeepComingWhileAClipboardPictureIsStored) {
  const auto good = test::encode_jpeg_picture(33, 17, {200, 100, 20});
  // 36 megapixels of one colour: a few KB on the wire, within the pixel budget.
  const auto picture = png_picture(6000, 6000, 40);
  std::atomic<bool> done{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    conn.handshake();
    conn.send_message(protocol::MSG_CLIPBOARD_IMAGE, picture);
    // Frames are sent for as long as the test runs, so the number received can grow only if the
    // receive loop is not waiting for the clipboard.
    while (!done) {
      conn.send_message(protocol::MSG_FRAME, good);
      std::this_thread::sleep_for(20ms);
    }
    conn.close();
  });
  auto clipboard = std::make_shared<HeldPictureClipboard>();
  struct OpenOnExit {
    HeldPictureClipboard& clipboard;
    ~OpenOnExit() { clipboard.open(); }
  } open_on_exit{*clipboard};
  Viewer viewer(host);
  viewer.session.use_clipboard_for_tests(clipboard);
  viewer.session.start();
  ASSERT_TRUE(viewer.probe.wait([&] { return clipboard->entered(); }));
  // The picture is held on its way into the clipboard; frames go on.
  const auto frames_then = viewer.probe.frame_list().size();
  // Ten more frames than at the moment the picture was caught. Frames already on their way could
  // explain one or two, but not a steady flow.
  EXPECT_TRUE(viewer.probe.wait([&] {
    return viewer.probe.frame_list().size() >= frames_then + 10;
  })) << "frames stopped while the clipboard picture was stored";
  // The status belongs to a finished write, so it must not appear while the picture is still held
  // at the gate.
  EXPECT_EQ(viewer.probe.count_status("Clipboard image received from remote PC"), 0u);
  clipboard->open();
  EXPECT_TRUE(viewer.probe.wait_for_status("Clipboard image received from remote PC"));
  done = true;
  viewer.session.stop();
  EXPECT_TRUE(viewer.session.wait_stopped(5s));
}

// A limit on single reads starts again with each byte and would let the drip go on. Only a limit
// over the whole handshake ends the run in time.
TEST(ViewerHostileHost, AHelloDrippedAByteAtATimeIsCutOffAtTheHandshakeLimit) {
  std::atomic<bool> gone{false};
  ScriptedHost host(test::TEST_KEY, [&](ScriptedConnection& conn) {
    // Each byte well within the limit of one read, the whole far beyond it.
    const std::string line = R"({"type":"hello","protocol":1,"host":")" + std::string(400, 'h');
    try {
      for (char c : line) {
        // Set once the run has returned, so the drip stops even if sending to the closed
        // connection does not throw at once.
        if (gone) break;
        conn.send_raw(std::string(1, c));
        std::this_thread::sleep_for(20ms);
      }
    } catch (const std::exception&) {
      // The viewer hung up.
    }
  });
  Viewer viewer(host);  // 15 s at a twentieth: 0.75 s
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(viewer.session.run_once());
  const auto took = std::chrono::steady_clock::now() - started;
  gone = true;
  const auto report = viewer.session.previous_disconnect();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->value("reason", ""), "TimeoutError");
  EXPECT_EQ(report->value("phase", ""), "handshake");
  // The scaled limit is 0.75 s, so 4 s leaves room for a slow machine and is still well short of
  // the end of the drip.
  EXPECT_LT(took, 4s);  // the drip alone lasts 8 s
  // The line never got its LF, so there was no hello to answer.
  EXPECT_TRUE(host.auth_lines().empty());
}

}  // namespace
}  // namespace tqr::viewer
