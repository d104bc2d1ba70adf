#include "host/remote_host.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <regex>

#include "app/pairing_key.h"
#include "host/host_environment.h"
#include "host_fixture.h"
#include "platform/host_name.h"
#include "protocol/messages.h"
#include "protocol/proof.h"
#include "support/free_port.h"
#include "support/log_capture.h"

namespace tqr::host {
namespace {

using test::AuthOptions;
using test::HostFixture;
using test::Json;
using test::ScopedEnv;

AuthOptions pairing(const HostFixture& f) {
  AuthOptions options;
  options.pairing_key = f.config->pairing_key();
  return options;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(RemoteHost, PairingClientIsAuthenticatedAndServed) {
  // No FFmpeg anywhere: neither configured nor on the search path.
  ScopedEnv no_configured_ffmpeg("TARVOK_QUEST_FFMPEG", nullptr);
  ScopedEnv no_ffmpeg_on_path("PATH", "/nonexistent");
  HostFixture f;
  auto client = f.connect();
  AuthOptions options = pairing(f);
  // A key typed in lower case without hyphens is the same key.
  std::string typed = app::normalize_pairing_key(options.pairing_key);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  options.pairing_key = typed;
  options.video_codecs = {"h264", "jpeg"};
  const Json ok = client->authenticate(options);

  const Json& hello = client->hello();
  EXPECT_EQ(hello["protocol"], 1);
  EXPECT_EQ(hello["nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ(hello["fingerprint"], f.config->certificate_fingerprint());
  EXPECT_EQ(hello["auth_modes"], Json::parse(R"(["tailscale","pairing"])"));
  EXPECT_EQ(hello["features"],
            Json::parse(R"(["stats","ping","clipboard_image","device_request_v1"])"));
  EXPECT_EQ(hello["video_codecs"], Json::parse(R"(["jpeg"])"));
  ASSERT_FALSE(hello["monitors"].empty());
  EXPECT_EQ(hello["monitors"][0]["primary"], true);
  // The name as the platform gives it, UTF-8 on every system.
  EXPECT_EQ(hello["host"], platform::host_name());

  EXPECT_EQ(ok["type"], "auth_ok");
  EXPECT_EQ(ok["host_version"], "0.4.28");
  EXPECT_EQ(ok["video_codec"], "jpeg") << "no H.264 encoder: the client gets JPEG";
  EXPECT_EQ(ok["fps"], f.config->fps);
  EXPECT_EQ(ok["auth_mode"], "pairing");
  EXPECT_EQ(ok["width"], hello["width"]);
  EXPECT_EQ(ok["host"], platform::host_name());

  // Pings come back byte for byte, however small or large (up to the limit).
  for (const std::size_t size : {std::size_t{3}, std::size_t{8}, std::size_t{8192}}) {
    std::vector<unsigned char> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(i * 7);
    client->send_message(protocol::MSG_PING, payload);
    const auto echo = client->read_message_of(protocol::MSG_PING);
    ASSERT_TRUE(echo) << size;
    EXPECT_EQ(echo->payload, payload);
  }
  // A keepalive with a payload is read and ignored; the connection stays up.
  client->send_message(protocol::MSG_KEEPALIVE, std::string(10, 'k'));
  client->send_message(protocol::MSG_PING, std::string("ok"));
  EXPECT_TRUE(client->read_message_of(protocol::MSG_PING));

  EXPECT_TRUE(f.wait_for_clients(1));
  const auto access = f.access_text();
  EXPECT_TRUE(
      std::regex_search(access, std::regex("\tconnected\t127\\.0\\.0\\.1\tQuest 3S using jpeg\n")))
      << access;
  EXPECT_NE(f.log_text().find("Authenticated client Quest 3S v41 from 127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(f.log_text().find("Client metadata: Quest 3S app=1.0"), std::string::npos);
}

TEST(RemoteHost, KeepalivesFlowAndStatsOnlyWhenAsked) {
  HostFixture f;
  auto with_stats = f.connect();
  auto without = f.connect();
  AuthOptions stats = pairing(f);
  stats.features = {"STATS"};
  ASSERT_EQ(with_stats->authenticate(stats)["type"], "auth_ok");
  ASSERT_EQ(without->authenticate(pairing(f))["type"], "auth_ok");

  const auto report = with_stats->read_message_of(protocol::MSG_STATUS);
  ASSERT_TRUE(report);
  EXPECT_TRUE(std::regex_match(
      report->text(),
      std::regex(R"(\{"fps":\d+\.\d,"dropped":\d+,"bitrate_kbps":\d+,"backlog":\d+\})")))
      << report->text();

  // Within 7 seconds the plain client sees a keepalive and no status report.
  without->set_receive_timeout(std::chrono::seconds(7));
  bool keepalive = false;
  while (auto message = without->read_message()) {
    EXPECT_NE(message->type, protocol::MSG_STATUS);
    if (message->type == protocol::MSG_KEEPALIVE) {
      EXPECT_TRUE(message->payload.empty());
      keepalive = true;
      break;
    }
  }
  EXPECT_TRUE(keepalive);
}

TEST(RemoteHost, FiveWrongProofsBlockTheAddress) {
  HostFixture f;
  AuthOptions wrong = pairing(f);
  wrong.proof_override = std::string(64, 'a');
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto client = f.connect();
    const Json reply = client->authenticate(wrong);
    EXPECT_EQ(reply["type"], "auth_error") << attempt;
    EXPECT_EQ(reply["code"], "pairing_key_rejected") << attempt;
    EXPECT_EQ(reply["message"],
              "Pairing key is incorrect. Update PAIRING KEY, save, then reconnect.");
    EXPECT_TRUE(client->wait_closed());
  }
  EXPECT_EQ(count_of(f.access_text(), "\tblocked\t127.0.0.1\tfor 60s\n"), 1);
  auto blocked = f.connect();
  const Json first = blocked->read_line();
  EXPECT_EQ(first["type"], "auth_error") << "no hello while blocked";
  EXPECT_EQ(first["code"], "authentication_rejected");

  const auto access = f.access_text();
  EXPECT_EQ(count_of(access, "\trejected\t127.0.0.1\tauthentication failed\n"), 5) << access;
  // The attempt made while blocked counts as a sixth failure and starts a fresh block.
  EXPECT_EQ(count_of(access, "\tblocked\t127.0.0.1\tfor 60s\n"), 2) << access;
  EXPECT_TRUE(
      std::regex_search(access, std::regex("\tblocked\t127\\.0\\.0\\.1\t(59|60)s remaining\n")))
      << access;
  EXPECT_TRUE(std::regex_search(access, std::regex("\trejected\t127\\.0\\.0\\.1\ttoo many failed "
                                                   "attempts; try again in (59|60) seconds\n")));
  const auto log = f.log_text();
  EXPECT_NE(log.find("WARNING Blocking 127.0.0.1 for 60 seconds after repeated failures"),
            std::string::npos);
  EXPECT_NE(log.find("WARNING Rejected client 127.0.0.1:"), std::string::npos);
}

TEST(RemoteHost, RejectionsCarryTheirPublicCodes) {
  HostFixture f;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"protocol 2", [](Json& a) { a["protocol"] = 2; }, "protocol_mismatch"},
      {"type other than auth", [](Json& a) { a["type"] = "hello"; }, "protocol_mismatch"},
      {"unknown mode", [](Json& a) { a["auth_mode"] = "magic"; }, "auth_mode_unsupported"},
      {"tailscale from an unknown platform",
       [](Json& a) {
         a["auth_mode"] = "TailScale";
         a["platform"] = "ios";
       },
       "tailscale_platform_rejected"},
      {"tailscale peer that cannot be verified",
       [](Json& a) {
         a["auth_mode"] = "tailscale";
         a["platform"] = "Windows";
       },
       "tailscale_identity_rejected"},
  };
  for (const auto& c : cases) {
    auto client = f.connect();
    const Json hello = client->read_line();
    Json auth = {{"type", "auth"}, {"protocol", 1}, {"auth_mode", "pairing"}, {"proof", ""}};
    c.change(auth);
    client->send_line(auth);
    const Json reply = client->read_line();
    EXPECT_EQ(reply["type"], "auth_error") << c.name;
    EXPECT_EQ(reply["code"], c.code) << c.name;
  }
}

TEST(RemoteHost, MalformedHandshakesCloseWithoutAReply) {
  HostFixture f;
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"not JSON", "hello there\n"},
      {"not an object", "[1,2,3]\n"},
      {"empty line", "\n"},
      {"line of 8193 bytes", R"({"type":"auth","pad":")" + std::string(8192 - 23, 'x') + "\"}\n"},
      {"protocol not an integer", R"({"type":"auth","protocol":"one"})"
                                  "\n"},
  };
  for (const auto& c : cases) {
    auto client = f.connect();
    client->read_line();
    client->send_raw(c.line);
    EXPECT_TRUE(client->wait_closed()) << c.name;
  }
  EXPECT_EQ(f.access_text(), "") << "malformed handshakes are not rejections";
  EXPECT_GE(count_of(f.log_text(), "ERROR Client error from 127.0.0.1:"), 5);

  // Exactly 8192 bytes with the LF is still a line.
  auto client = f.connect();
  const Json hello = client->read_line();
  Json auth = {
      {"type", "auth"}, {"protocol", 1}, {"auth_mode", "pairing"}, {"proof", ""}, {"pad", ""}};
  const auto base = auth.dump().size() + 1;
  auth["pad"] = std::string(8192 - base, 'p');
  ASSERT_EQ(auth.dump().size() + 1, 8192u);
  client->send_line(auth);
  EXPECT_EQ(client->read_line()["code"], "pairing_key_rejected");
}

TEST(RemoteHost, ProtocolErrorsEndTheConnection) {
  HostFixture f;
  struct Case {
    const char* name;
    std::uint8_t type;
    std::size_t length;
  };
  const Case cases[] = {
      {"ping one byte over the limit", protocol::MSG_PING, 8193},
      {"a type only the host sends", protocol::MSG_FILE_STATUS, 0},
      {"type 0", 0, 0},
      {"type 200", 200, 0},
  };
  for (const auto& c : cases) {
    auto client = f.connect();
    ASSERT_EQ(client->authenticate(pairing(f))["type"], "auth_ok");
    client->send_message(c.type, std::vector<unsigned char>(c.length, 1));
    EXPECT_TRUE(client->wait_closed()) << c.name;
  }
  const auto log = f.log_text();
  EXPECT_NE(log.find("unexpected client message"), std::string::npos);
  EXPECT_NE(log.find("client payload too large"), std::string::npos);
  EXPECT_NE(log.find("WARNING Client task failed: client-input for Quest 3S (127.0.0.1:"),
            std::string::npos);
  EXPECT_EQ(count_of(f.access_text(), "\tdisconnected\t127.0.0.1\tQuest 3S after 0s\n"), 4);
}

TEST(RemoteHost, ShutdownClosesEveryClientAndRecordsTheirEnd) {
  HostFixture f;
  auto a = f.connect();
  auto b = f.connect();
  ASSERT_EQ(a->authenticate(pairing(f))["type"], "auth_ok");
  AuthOptions other = pairing(f);
  other.device = "Study PC Windows";
  ASSERT_EQ(b->authenticate(other)["type"], "auth_ok");
  EXPECT_TRUE(f.wait_for_clients(2));

  f.stop();
  EXPECT_FALSE(f.serve_error);
  EXPECT_TRUE(a->wait_closed());
  EXPECT_TRUE(b->wait_closed());
  const auto access = f.access_text();
  EXPECT_EQ(count_of(access, "\tdisconnected\t"), 2) << access;
  EXPECT_EQ(f.client_counts.back(), 0u);
  EXPECT_EQ(f.last_status, "Stopped");
}

TEST(RemoteHost, SecretsNeverReachTheLogs) {
  HostFixture f;
  std::vector<std::string> nonces;
  {
    auto good = f.connect();
    ASSERT_EQ(good->authenticate(pairing(f))["type"], "auth_ok");
    nonces.push_back(good->hello()["nonce"]);
  }
  {
    auto bad = f.connect();
    AuthOptions wrong = pairing(f);
    wrong.proof_override = "f00d" + std::string(60, '0');
    bad->authenticate(wrong);
    nonces.push_back(bad->hello()["nonce"]);
  }
  f.stop();
  const std::string logs = f.log_text() + f.access_text();
  const std::string key = f.config->pairing_key();
  for (const std::string& secret :
       {key, app::normalize_pairing_key(key), f.config->control_token, nonces[0], nonces[1],
        std::string("f00d") + std::string(60, '0')}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "secret found in the logs";
  }
}

TEST(RemoteHost, SilentClientIsDroppedAfterTheAuthLimit) {
  HostFixture f;
  auto client = f.connect();
  client->read_line();
  client->set_receive_timeout(std::chrono::seconds(15));
  EXPECT_TRUE(client->wait_closed());
  EXPECT_NE(f.log_text().find("ERROR Client error from 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(f.access_text(), "");
}

// A port the host cannot listen on ends serve() with a message naming it; it
// is never cut to 16 bits (70000 would become 4464) and the control port is
// never left to the system's choice (65535 + 1 would become 0).
TEST(RemoteHost, PortsOutsideTheRangeEndServe) {
  test::IsolatedUserKey key;
  test::TempDir dir;
  app::HostConfig config(dir.path());
  struct Case {
    int port;
    const char* message;
  };
  const Case cases[] = {
      {70000, "port 70000 is outside 1..65535"},
      {65536, "port 65536 is outside 1..65535"},
      {65535, "port 65535 leaves its local control port 65536 outside 1..65535"},
      {-1, "port -1 is outside 1..65535"},
      {0, "port 0 is outside 1..65535"},  // free ports only where a test asks for them
  };
  for (const auto& c : cases) {
    config.port = c.port;
    boost::asio::io_context io;
    RemoteHost host(config);
    std::string error = "(still serving)";
    boost::asio::co_spawn(io, host.serve(), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
        error = "(returned)";
      } catch (const std::exception& failure) {
        error = failure.what();
      }
    });
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(error, c.message) << c.port;
    if (error == "(still serving)") {
      host.shutdown();
      io.run_for(std::chrono::seconds(5));
    }
  }
  EXPECT_EQ(host_port_problem(1), std::nullopt);
  EXPECT_EQ(host_port_problem(65534), std::nullopt);
}

// Every member of the auth line is read at the step that uses it: what a
// later member holds cannot spare an earlier step's rejection its delay, its
// access line, its count toward the throttle or its reply.
TEST(RemoteHost, EachAuthMemberIsReadAtTheStepThatUsesIt) {
  HostFixture f;
  struct Case {
    const char* name;
    std::string line;
    const char* code;
    bool delayed;
  };
  const Case cases[] = {
      {"wrong proof, unreadable version code",
       R"({"type":"auth","protocol":1,"proof":"00","version_code":"x"})", "pairing_key_rejected",
       true},
      {"hello-typed line, unreadable version code",
       R"({"type":"hello","protocol":1,"version_code":"x"})", "protocol_mismatch", false},
      {"hello-typed line, unreadable protocol", R"({"type":"hello","protocol":"one"})",
       "protocol_mismatch", false},
      {"unknown mode, unreadable version code",
       R"({"type":"auth","protocol":1,"auth_mode":"magic","version_code":[]})",
       "auth_mode_unsupported", false},
      {"platform not allowed, unreadable version code",
       R"({"type":"auth","protocol":1,"auth_mode":"tailscale","platform":"ios","version_code":1.5})",
       "tailscale_platform_rejected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = f.connect();
    client->read_line();
    const auto sent = std::chrono::steady_clock::now();
    client->send_raw(c.line + "\n");
    Json reply;
    try {
      reply = client->read_line();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no reply: " << e.what();
      continue;
    }
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(reply["type"], "auth_error");
    EXPECT_EQ(reply["code"], c.code);
    if (c.delayed) {
      EXPECT_GE(waited, std::chrono::milliseconds(950));
    }
    EXPECT_TRUE(client->wait_closed());
  }
  const auto access = f.access_text();
  EXPECT_EQ(count_of(access, "\trejected\t127.0.0.1\t"), 5) << access;
  // Five rejections within the window: each counted, the fifth starts a block.
  EXPECT_EQ(count_of(access, "\tblocked\t127.0.0.1\tfor 60s\n"), 1) << access;
  EXPECT_EQ(count_of(f.log_text(), "ERROR Client error from"), 0);
}

// A Tailscale peer is remembered as soon as its identity is verified, even
// when a later member of its auth line then makes the handshake malformed.
TEST(RemoteHost, ATailscalePeerIsRememberedBeforeALaterStepFails) {
  // This machine has no Tailscale address to connect from, so the look-up is
  // stood in for: it vouches for the loopback peer as the Tailscale CLI would
  // for a peer of the same owner.
  std::vector<std::string> asked;
  HostFixture f(0, [&](RemoteHost& host) {
    host.environment().tailscale_identity = [&asked](const std::string& address,
                                                     const std::set<std::string>& allowed) {
      asked.push_back(address + " " + *allowed.begin());
      return std::optional<peers::IdentityRecord>(
          peers::IdentityRecord{.stable_id = "nPEER",
                                .user_id = "12345",
                                .login_name = "owner@example.com",
                                .display_name = "Owner",
                                .hostname = "Laptop",
                                .dns_name = "laptop.example.ts.net",
                                .ip = address,
                                .os = *allowed.begin()});
    };
  });
  auto client = f.connect();
  client->read_line();
  client->send_raw(
      R"({"type":"auth","protocol":1,"auth_mode":"tailscale","platform":"Windows","version_code":"x"})"
      "\n");
  EXPECT_TRUE(client->wait_closed());
  f.stop();
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1 windows"});
  const std::string trusted = test::read_file(f.dir.path() / "trusted-tailscale-peers.json");
  EXPECT_NE(trusted.find("nPEER"), std::string::npos) << trusted;
  const auto log = f.log_text();
  EXPECT_NE(log.find("Auto-authenticated Tailscale peer Laptop (nPEER)"), std::string::npos);
  EXPECT_NE(log.find("ERROR Client error from 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(f.access_text(), "") << "a malformed handshake is not a rejection";
}

// Deeply nested JSON ends the connection wherever a client sends it, before
// any of it is acted on.
TEST(RemoteHost, DeeplyNestedJsonIsRefusedInEveryMessage) {
  HostFixture f;
  const std::string bomb = std::string(4000, '[') + std::string(4000, ']');
  const auto with_bomb = [&](std::string object) {
    object.insert(object.size() - 1, std::string(object.size() > 2 ? "," : "") + "\"pad\":" + bomb);
    return object;
  };
  const std::string id = std::string(32, 'a');
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
  };
  std::string media_meta =
      with_bomb(R"({"id":")" + id + R"(","action":"camera_snapshot","mime":"image/jpeg"})");
  std::string media{char(media_meta.size() >> 24), char(media_meta.size() >> 16),
                    char(media_meta.size() >> 8), char(media_meta.size())};
  media += media_meta + "\xFF\xD8\xFF\xD9";
  const Case cases[] = {
      {"input", protocol::MSG_INPUT, with_bomb(R"({"event":"pointer","x":0.5,"y":0.5})")},
      {"clipboard", protocol::MSG_CLIPBOARD, with_bomb(R"({"text":"hello"})")},
      {"file metadata", protocol::MSG_FILE_META,
       with_bomb(R"({"id":")" + id + R"(","name":"a.txt","size":1,"sha256":")" +
                 std::string(64, '0') + "\"}")},
      {"device status", protocol::MSG_DEVICE_STATUS,
       with_bomb(R"({"id":")" + id + R"(","state":"prompted"})")},
      {"device media metadata", protocol::MSG_DEVICE_DATA, media},
  };
  // Keepalives keep coming on a connection left open: wait for its end, but not for ever.
  const auto closed_soon = [](test::TestClient& client) {
    client.set_receive_timeout(std::chrono::seconds(1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    try {
      while (std::chrono::steady_clock::now() < until) client.read_message();
    } catch (const std::exception&) {
      return true;  // the end of the stream
    }
    return false;
  };
  const std::string refused = "JSON nested deeper than 32 levels";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = count_of(f.log_text(), refused);
    auto client = f.connect();
    ASSERT_EQ(client->authenticate(pairing(f))["type"], "auth_ok");
    client->send_message(c.type, c.payload);
    EXPECT_TRUE(closed_soon(*client));
    client.reset();
    ASSERT_TRUE(f.wait_for_clients(0));
    EXPECT_GT(count_of(f.log_text(), refused), before) << "refused for its nesting";
  }
  // The auth line itself: the right proof, but nested too deeply.
  auto client = f.connect();
  const Json hello = client->read_line();
  const std::string proof = protocol::client_proof(
      app::normalize_pairing_key(f.config->pairing_key()), hello["nonce"].get<std::string>());
  client->send_raw(with_bomb(R"({"type":"auth","protocol":1,"proof":")" + proof + "\"}") + "\n");
  EXPECT_TRUE(closed_soon(*client)) << "no auth_ok for a line nested too deeply";

  f.stop();
  EXPECT_EQ(count_of(f.log_text(), "ERROR Client error from 127.0.0.1:"), 6);
  EXPECT_EQ(count_of(f.access_text(), "\tconnected\t"), 5) << "the auth line never got in";
}

// A connection closed by shutdown while one of its tasks waits for the write
// lock (here behind a file that a client reading nothing holds up) ended as a
// disconnect, and is logged as one.
TEST(RemoteHost, AConnectionClosedWhileATaskWaitsForTheWriteLockIsADisconnect) {
  HostFixture f;
  test::TempDir source;
  {
    std::ofstream(source / "big.bin", std::ios::binary).close();
    std::filesystem::resize_file(source / "big.bin", 64u * 1024 * 1024);
  }
  auto client = f.connect();
  ASSERT_EQ(client->authenticate(pairing(f))["type"], "auth_ok");
  ASSERT_TRUE(f.wait_for_clients(1));
  test::LogCapture capture;
  auto sent = f.host->submit_send_file_to_clients(f.io.get_executor(), source / "big.bin");
  // The file fills every buffer between the two ends and stops there, holding
  // the write lock; the ping's echo then waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  client->send_message(protocol::MSG_PING, std::string("now"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.stop();
  EXPECT_EQ(sent.get(), 0u);
  EXPECT_EQ(capture.find(spdlog::level::err, "Client error from").size(), 0u);
  const auto ends = capture.find(spdlog::level::info, "Client disconnected: Quest 3S (127.0.0.1:");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find("ConnectionClosed"), std::string::npos) << ends[0];
}

// Files go out from outside every connection's tasks; stopping the host waits
// for them, however far they got, so nothing writes into a connection (or
// touches the host) after serve() has returned.
TEST(RemoteHost, StoppingTheHostWaitsForEveryFileSender) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    int clients;                     // authenticated clients that read nothing
    std::chrono::milliseconds lead;  // how long the file goes out before the stop
  };
  const Case cases[] = {
      {"while the file is hashed", 256u * 1024 * 1024, 0, std::chrono::milliseconds(0)},
      {"while chunks wait for a client that reads nothing", 64u * 1024 * 1024, 1,
       std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture f;
    test::TempDir source;
    {
      std::ofstream(source / "big.bin", std::ios::binary).close();
      std::filesystem::resize_file(source / "big.bin", c.size);
    }
    std::vector<std::unique_ptr<test::TestClient>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(f.connect());
      ASSERT_EQ(clients.back()->authenticate(pairing(f))["type"], "auth_ok");
    }
    ASSERT_TRUE(f.wait_for_clients(static_cast<std::size_t>(c.clients)));
    auto sent = f.host->submit_send_file_to_clients(f.io.get_executor(), source / "big.bin");
    bool sender_ended_first = false;
    f.on_served = [&] {
      sender_ended_first = sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    std::this_thread::sleep_for(c.lead);
    boost::asio::post(f.io, [&] { f.host->shutdown(); });
    ASSERT_EQ(f.served_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(f.serve_error);
    EXPECT_TRUE(sender_ended_first);
    EXPECT_EQ(sent.get(), 0u);
    f.stop();
  }
}

// A serve() that cannot open its listener leaves nothing tied to its loop: the
// host is shut down and served again on another loop after that one is gone.
TEST(RemoteHost, AServeThatCannotListenLeavesTheHostReusable) {
  test::IsolatedUserKey user_key;
  test::TempDir dir;
  app::HostConfig config(dir.path());
  config.port = test::free_port_pair();
  test::FakeDesktop desktop;

  boost::asio::io_context other;
  boost::asio::ip::tcp::acceptor taken(
      other, {boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(config.port)});

  RemoteHost host(config, {}, {}, desktop.factory());
  {
    auto first = std::make_unique<boost::asio::io_context>();
    std::exception_ptr failure;
    boost::asio::co_spawn(*first, host.serve(), [&](std::exception_ptr e) { failure = e; });
    first->run();
    EXPECT_TRUE(failure);
    EXPECT_EQ(host.listening_port(), 0);
  }
  host.shutdown();  // the first loop is gone: nothing of it may be touched
  taken.close();

  boost::asio::io_context second;
  bool served = false;
  boost::asio::co_spawn(second, host.serve(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    served = true;
  });
  second.run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(host.listening_port(), config.port);
  host.shutdown();
  second.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace tqr::host
