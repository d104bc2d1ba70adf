#include "host/remote_host.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/pairing_key.h"
#include "host_fixture.h"
#include "platform/host_name.h"
#include "protocol/messages.h"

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

}  // namespace
}  // namespace tqr::host
