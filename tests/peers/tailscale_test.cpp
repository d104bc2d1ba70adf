/*
 * Tests what the program concludes from the output of the Tailscale command line: who a peer is,
 * which computers can be listed, how traffic reaches them and which executable is run. A fake
 * command line supplies the status and whois answers; a test changes one or more of their fields,
 * or makes the command fail, then calls the function and compares the whole result. Failures
 * surface in different forms: tailscale_json throws, while the functions above it turn the error
 * into an absent identity, a fallback record or a word such as "unknown". The reason for a failed
 * listing stays in DISCOVERY_ERROR, which outlives the call.
 */
#include "peers/tailscale.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "app/text.h"
#include "support/fake_tailscale.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tqr::peers {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeTailscale;
using test::status_answer;
using test::whois_answer;

constexpr const char* PEER_IP = "100.101.102.103";

// Starts every test from a peer that passes all the rules, so a refusal comes from what the test
// itself changed. Each test gets a new fixture, and with it a new record of calls.
class PeerIdentityTest : public ::testing::Test {
 protected:
  // Also called by hand inside a loop below to put the good answers back, so it must stay safe to
  // repeat on the same fake.
  void SetUp() override {
    fake.set_status(status_answer());
    fake.set_whois(PEER_IP, whois_answer(PEER_IP));
  }
  FakeTailscale fake;
};

TEST_F(PeerIdentityTest, AcceptsAnOnlineWindowsPeerOfTheSameUserAtItsOwnAddress) {
  const auto identity = tailscale_peer_identity(PEER_IP);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, (IdentityRecord{.stable_id = "nPEER",
                                       .user_id = "12345",
                                       .login_name = "owner@example.com",
                                       .display_name = "Owner",
                                       .hostname = "Laptop",
                                       .dns_name = "laptop.example.ts.net",
                                       .ip = PEER_IP,
                                       .os = "windows"}));
  // The exact list also proves that nothing is asked twice: one status for this computer's own
  // node, then one whois for the peer.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"status --json", std::string("whois --json ") + PEER_IP}));
}

TEST_F(PeerIdentityTest, EachBrokenRuleGivesAbsent) {
  struct Case {
    const char* rule;
    // Rules about this computer's own node say nothing of the peer: a passing
    // failure (the daemon restarting after sleep) is a failed look-up.
    PeerCheck verdict;
    // Breaks one thing in a pair of otherwise good answers, so a wrong verdict points to a single
    // rule.
    std::function<void(Json& status, Json& whois)> change;
  };
  const Case cases[] = {
      {"backend needs login", PeerCheck::lookup_failed,
       [](Json& s, Json&) { s["BackendState"] = "NeedsLogin"; }},
      {"backend stopped", PeerCheck::lookup_failed,
       [](Json& s, Json&) { s["BackendState"] = "Stopped"; }},
      {"backend missing", PeerCheck::lookup_failed,
       [](Json& s, Json&) { s.erase("BackendState"); }},
      {"own node offline", PeerCheck::lookup_failed,
       [](Json& s, Json&) { s["Self"]["Online"] = false; }},
      {"own node online not said", PeerCheck::lookup_failed,
       [](Json& s, Json&) { s["Self"].erase("Online"); }},
      {"own user unknown", PeerCheck::lookup_failed,
       [](Json& s, Json&) { s["Self"].erase("UserID"); }},
      {"own stable id empty", PeerCheck::lookup_failed,
       [](Json& s, Json&) { s["Self"]["ID"] = ""; }},
      {"no own node", PeerCheck::lookup_failed, [](Json& s, Json&) { s.erase("Self"); }},
      {"peer stable id empty", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"]["StableID"] = ""; }},
      {"peer is this computer", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"]["StableID"] = "nSELF"; }},
      {"another user's node", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"]["User"] = 67890; }},
      {"peer user missing", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"].erase("User"); }},
      {"android refused by default", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"]["Hostinfo"]["OS"] = "android"; }},
      {"os missing", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"]["Hostinfo"].erase("OS"); }},
      {"peer offline", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"]["Online"] = false; }},
      {"peer online null", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"]["Online"] = nullptr; }},
      {"address not the peer's", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"]["Addresses"] = {"100.101.102.104/32"}; }},
      {"no addresses", PeerCheck::someone_else,
       [](Json&, Json& w) { w["Node"].erase("Addresses"); }},
      {"no node", PeerCheck::someone_else, [](Json&, Json& w) { w.erase("Node"); }},
  };
  for (const auto& c : cases) {
    // Both answers are built anew for each case; otherwise the damage of earlier cases would add
    // up and hide which rule decided.
    Json status = status_answer();
    Json whois = whois_answer(PEER_IP);
    c.change(status, whois);
    fake.set_status(status);
    fake.set_whois(PEER_IP, whois);
    // The identity is absent for both kinds of refusal. Only check_tailscale_peer tells a failed
    // look-up from a peer that is someone else, so both functions are asked.
    EXPECT_EQ(tailscale_peer_identity(PEER_IP), std::nullopt) << c.rule;
    EXPECT_EQ(check_tailscale_peer(PEER_IP).result, c.verdict) << c.rule;
  }
}

// When the command line gives no usable answer, nothing is known about the peer, so the verdict is
// lookup_failed and not someone_else. That holds for whois as much as for status.
TEST_F(PeerIdentityTest, AFailingCliGivesAbsent) {
  struct Case {
    const char* what;
    PeerCheck verdict;
    std::function<void()> arrange;
  };
  const std::string whois_key = std::string("whois-") + PEER_IP;
  const Case cases[] = {
      {"status fails", PeerCheck::lookup_failed, [&] { fake.set_failure("status", 1); }},
      {"status not JSON", PeerCheck::lookup_failed,
       [&] { fake.set_raw("status", "Tailscale is stopped."); }},
      {"status not an object", PeerCheck::lookup_failed, [&] { fake.set_raw("status", "[1, 2]"); }},
      {"whois fails", PeerCheck::lookup_failed,
       [&] { fake.set_failure(whois_key, 1, "no such peer"); }},
      {"whois not JSON", PeerCheck::lookup_failed, [&] { fake.set_raw(whois_key, "{\"Node\": "); }},
  };
  for (const auto& c : cases) {
    // Restores the good status and whois, so that a whois case is not decided by the broken status
    // of the case before it.
    SetUp();
    c.arrange();
    EXPECT_EQ(tailscale_peer_identity(PEER_IP), std::nullopt) << c.what;
    const PeerVerdict verdict = check_tailscale_peer(PEER_IP);
    EXPECT_EQ(verdict.result, c.verdict) << c.what;
    // A failed look-up must carry its reason as text, not just the verdict.
    EXPECT_FALSE(verdict.failure.empty()) << c.what;
  }
}

TEST_F(PeerIdentityTest, AddressesOutsideTailscaleNeverReachTheCli) {
  for (const char* address :
       {"fe80::1%3", "192.168.1.20", "100.128.0.1", "100.63.255.255", "not an address", "",
        "100.101.102.103/32", "::ffff:100.101.102.103"}) {
    EXPECT_EQ(tailscale_peer_identity(address), std::nullopt) << address;
    EXPECT_EQ(check_tailscale_peer(address).result, PeerCheck::someone_else) << address;
  }
  // The verdict alone would not show this: the addresses have to be turned down before any process
  // is started.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(PeerIdentityTest, AZoneSuffixIsCutOff) {
  const auto identity = tailscale_peer_identity("100.101.102.103%eth0");
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->ip, PEER_IP);
  // The suffix has to be gone before the command is built as well, not only in the record that
  // comes back.
  EXPECT_EQ(fake.calls().back(), std::string("whois --json ") + PEER_IP);
}

// The set given by the caller replaces the default, it does not add to it: with only "android"
// allowed, a Windows peer is refused. The reported name is compared without regard to case, while
// the allowed names here are all in lower case.
TEST_F(PeerIdentityTest, AllowedSystemsDecide) {
  struct Case {
    const char* reported_os;
    std::set<std::string> allowed;
    bool accepted;
  };
  const Case cases[] = {
      {"windows", {"windows"}, true},           {"Windows", {"windows"}, true},
      {"WINDOWS", {"windows"}, true},           {"android", {"windows"}, false},
      {"android", {"android"}, true},           {"windows", {"android"}, false},
      {"linux", {"windows", "android"}, false},
  };
  for (const auto& c : cases) {
    Json whois = whois_answer(PEER_IP);
    whois["Node"]["Hostinfo"]["OS"] = c.reported_os;
    fake.set_whois(PEER_IP, whois);
    const auto identity = tailscale_peer_identity(PEER_IP, c.allowed);
    EXPECT_EQ(identity.has_value(), c.accepted) << c.reported_os;
    if (identity) {
      // The record keeps the lower-case form, so "WINDOWS" is stored as "windows" and later
      // comparisons need no folding.
      EXPECT_EQ(identity->os, app::lower_case(c.reported_os));
    }
  }
}

TEST_F(PeerIdentityTest, HostnameFallsBackToTheComputedName) {
  Json whois = whois_answer(PEER_IP);
  // With Hostname gone the record gets "laptop" from another field of the node, where the full
  // answer gives "Laptop".
  whois["Node"]["Hostinfo"].erase("Hostname");
  // The profile only supplies names to show. Without it the peer is still accepted, and both names
  // are empty.
  whois.erase("UserProfile");
  fake.set_whois(PEER_IP, whois);
  const auto identity = tailscale_peer_identity(PEER_IP);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->hostname, "laptop");
  EXPECT_EQ(identity->login_name, "");
  EXPECT_EQ(identity->display_name, "");
}

// Builds one peer entry of a status answer. The stable id is "n" plus the host name, so "Beta"
// becomes "nBeta", and the default user is the one this computer belongs to.
Json peer(const std::string& host_name, const std::string& dns_name, const std::string& ip,
          const std::string& os, std::optional<bool> online, long long user = 12345) {
  Json node = {{"ID", "n" + host_name},
               {"UserID", user},
               {"HostName", host_name},
               {"DNSName", dns_name},
               {"OS", os},
               {"TailscaleIPs", ip.empty() ? Json::array() : Json{ip, "fd7a::9"}}};
  // Left out altogether when not given, because a missing "Online" is a case of its own, apart
  // from false.
  if (online) node["Online"] = *online;
  return node;
}

TEST(TailscaleDevices, ListsWindowsPeersOnlineFirstThenByName) {
  FakeTailscale fake;
  // Of the eight entries four remain: penguin, phone and mac run other systems, and "nowhere" has
  // no address to connect to. The user does not matter for being listed, so alpha stays although
  // it belongs to 67890.
  fake.set_status(status_answer({
      {"k1", peer("Aardvark", "aardvark.example.ts.net.", "100.64.0.5", "windows", false)},
      {"k2", peer("Beta", "beta.example.ts.net.", "100.64.0.3", "Windows", true)},
      {"k3", peer("penguin", "penguin.example.ts.net.", "100.64.0.6", "linux", true)},
      {"k4", peer("alpha", "alpha.example.ts.net.", "100.64.0.2", "windows", true, 67890)},
      {"k5", peer("phone", "phone.example.ts.net.", "100.64.0.7", "android", true)},
      {"k6", peer("mac", "mac.example.ts.net.", "100.64.0.8", "macOS", true)},
      {"k7", peer("nowhere", "", "", "windows", true)},
      {"k8", peer("", "", "100.64.0.9", "windows", std::nullopt)},
  }));
  const auto [own, peers] = tailscale_devices();

  EXPECT_EQ(own, (DeviceRecord{.id = "desk.example.ts.net",
                               .name = "Desk",
                               .host = "desk.example.ts.net",
                               .ip = "100.64.0.1",
                               .online = true,
                               .os = "windows",
                               .self = true,
                               .stable_id = "nSELF",
                               .auto_auth = false}));
  std::vector<std::string> names;
  for (const auto& p : peers) names.push_back(p.name);
  // Both offline ones sort by name as well: "100..." before "aardvark".
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "100.64.0.9", "Aardvark"}));

  EXPECT_EQ(peers[0].auto_auth, false);  // another user's computer
  // The record is tidied on the way: the DNS name loses its final dot, "Windows" becomes lower
  // case, and of the two addresses the IPv4 one is taken.
  EXPECT_EQ(peers[1], (DeviceRecord{.id = "beta.example.ts.net",
                                    .name = "Beta",
                                    .host = "beta.example.ts.net",
                                    .ip = "100.64.0.3",
                                    .online = true,
                                    .os = "windows",
                                    .self = false,
                                    .stable_id = "nBeta",
                                    .auto_auth = true}));
  // Without a DNS name the address stands in; without "Online" a peer is offline.
  EXPECT_EQ(peers[2].id, "100.64.0.9");
  EXPECT_EQ(peers[2].host, "100.64.0.9");
  EXPECT_FALSE(peers[2].online);
  EXPECT_EQ(DISCOVERY_ERROR.get(), "");
}

TEST(TailscaleDevices, FallsBackWithTheReasonWhenTheCliFails) {
  FakeTailscale fake;
  test::LogCapture log;
  // Long enough that the stored reason has to be cut.
  fake.set_failure("status", 1, std::string(500, 'x'));
  const auto [own, peers] = tailscale_devices();
  EXPECT_TRUE(own.discovery_failed);
  EXPECT_TRUE(own.self);
  EXPECT_TRUE(own.online);
  EXPECT_EQ(own.os, "windows");
  EXPECT_FALSE(own.name.empty());
  // With no answer from Tailscale the computer's own name serves as the host too, and in lower
  // case as the id. The address and the stable id stay empty, as they are not known.
  EXPECT_EQ(own.host, own.name);
  EXPECT_EQ(own.id, app::lower_case(own.name));
  EXPECT_EQ(own.ip, "");
  EXPECT_EQ(own.stable_id, "");
  EXPECT_TRUE(peers.empty());

  const std::string reason = DISCOVERY_ERROR.get();
  // The text before the x's has 32 characters, so 168 of the 500 x's are kept.
  EXPECT_EQ(app::code_point_count(reason), 200u);
  EXPECT_EQ(reason.rfind("Tailscale exited with status 1: xxx", 0), 0u) << reason;
  const auto warnings = log.find(spdlog::level::warn, "Could not read the Tailscale device list: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_GT(warnings[0].size(), 200u);  // the log has the whole text
  // Asked again (the page does every 10 seconds) with the same failure: no new
  // warning; a different failure is logged.
  tailscale_devices();
  EXPECT_EQ(log.find(spdlog::level::warn, "Could not read the Tailscale device list: ").size(), 1u);
  fake.set_failure("status", 1, "not running");
  tailscale_devices();
  EXPECT_EQ(log.find(spdlog::level::warn, "Could not read the Tailscale device list: ").size(), 2u);

  fake.set_status(status_answer());
  EXPECT_FALSE(tailscale_devices().first.discovery_failed);
  EXPECT_EQ(DISCOVERY_ERROR.get(), "");  // emptied by the next good listing
}

TEST(TailscaleDevices, AnAbsentCliIsADiscoveryFailure) {
  test::TempDir empty;
  // Closes each way to find the program: no configured file, no installation under ProgramFiles,
  // and a PATH that leads to an empty folder. The bare name "tailscale" is then all that is left,
  // and it cannot be started.
  test::ScopedEnv no_exe("TARVOK_TAILSCALE_EXE", nullptr);
  test::ScopedEnv no_install("ProgramFiles", empty.path().c_str());
  test::ScopedEnv no_path("PATH", empty.path().c_str());
  const auto [own, peers] = tailscale_devices();
  EXPECT_TRUE(own.discovery_failed);
  EXPECT_TRUE(peers.empty());
  EXPECT_NE(DISCOVERY_ERROR.get().find("could not be started"), std::string::npos)
      << DISCOVERY_ERROR.get();
}

TEST(TailscaleIdentity, GivesTheOwnNameAndIPv4Addresses) {
  FakeTailscale fake;
  fake.set_status(status_answer());
  EXPECT_EQ(tailscale_identity(), (std::pair<std::string, std::vector<std::string>>{
                                      "desk.example.ts.net", {"100.64.0.1"}}));
  // A failure gives an empty name and an empty list, not an exception.
  fake.set_failure("status", 1);
  EXPECT_EQ(tailscale_identity(), (std::pair<std::string, std::vector<std::string>>{}));
}

TEST(TailscalePath, DescribesHowTrafficReachesThePeer) {
  FakeTailscale fake;
  Json direct = peer("a", "a.ts.net.", "100.64.0.2", "windows", true);
  direct["CurAddr"] = "203.0.113.5:41641";
  // A relay is named here as well, yet the current address decides: as long as CurAddr is not
  // empty, the path counts as direct.
  direct["Relay"] = "fra";
  Json relayed = peer("b", "b.ts.net.", "100.64.0.3", "windows", true);
  relayed["CurAddr"] = "";
  relayed["Relay"] = "fra";
  // Offline, with neither a current address nor a relay, which gives "no-path".
  Json lost = peer("c", "c.ts.net.", "100.64.0.4", "windows", false);
  fake.set_status(status_answer({{"a", direct}, {"b", relayed}, {"c", lost}}));

  EXPECT_EQ(tailscale_path("100.64.0.2"), "direct 203.0.113.5:41641");
  EXPECT_EQ(tailscale_path("100.64.0.3"), "relay fra");
  EXPECT_EQ(tailscale_path("100.64.0.4"), "no-path");
  // In Tailscale's range, but no node in the status has it. This differs from "unknown" below,
  // where the status itself could not be read.
  EXPECT_EQ(tailscale_path("100.64.0.99"), "not-tailscale");
  fake.set_raw("status", "garbage");
  EXPECT_EQ(tailscale_path("100.64.0.2"), "unknown");
}

TEST(TailscaleExe, PrefersAnExistingConfiguredFile) {
  test::TempDir dir;
  test::write_file(dir / "Tailscale" / "tailscale.exe", "");
  test::write_file(dir / "custom-tailscale", "");
  test::ScopedEnv program_files("ProgramFiles", dir.path().c_str());
  struct Case {
    // A bare pointer, so that null can stand for an unset variable. The strings behind it must
    // outlive the cases, which is why the folder's text has a variable of its own.
    const char* configured;
    std::filesystem::path expected;
  };
  const std::string custom = (dir / "custom-tailscale").string();
  const std::string folder = dir.path().string();  // c_str() of a path is wide on Windows
  const Case cases[] = {
      {nullptr, dir / "Tailscale" / "tailscale.exe"},
      {"", dir / "Tailscale" / "tailscale.exe"},
      {"   ", dir / "Tailscale" / "tailscale.exe"},
      {folder.c_str(), dir / "Tailscale" / "tailscale.exe"},  // a folder
      {"/no/such/tailscale", dir / "Tailscale" / "tailscale.exe"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv configured("TARVOK_TAILSCALE_EXE", c.configured);
    EXPECT_EQ(tailscale_exe(), c.expected) << (c.configured ? c.configured : "(unset)");
  }
  const std::string padded = "  " + custom + "\t\n";
  test::ScopedEnv configured("TARVOK_TAILSCALE_EXE", padded.c_str());
  // Spaces, tabs and line ends around a configured path are cut off before the file is looked for.
  EXPECT_EQ(tailscale_exe(), dir / "custom-tailscale");

  test::TempDir empty;
  test::ScopedEnv unset("TARVOK_TAILSCALE_EXE", nullptr);
  test::ScopedEnv no_install("ProgramFiles", empty.path().c_str());
  // With nothing configured and nothing installed, the bare name is returned and finding it is
  // left to the system's search path.
  EXPECT_EQ(tailscale_exe(), "tailscale");
}

// Output that does not parse and output that parses to something other than an object get
// different messages: "<html>" is not JSON, while "[]" is JSON of the wrong shape. For a non-zero
// exit the message ends with the command's own text, without its line end.
TEST(TailscaleJson, FailsOnEveryUnusableAnswer) {
  FakeTailscale fake;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"non-zero exit", [&] { fake.set_failure("status", 3, "backend not running\n"); },
       "Tailscale exited with status 3: backend not running"},
      {"garbage", [&] { fake.set_raw("status", "<html>"); },
       "Tailscale returned output that is not JSON"},
      {"empty", [&] { fake.set_raw("status", ""); }, "Tailscale returned output that is not JSON"},
      {"array", [&] { fake.set_raw("status", "[]"); }, "Tailscale returned invalid JSON"},
      {"string", [&] { fake.set_raw("status", "\"Running\""); }, "Tailscale returned invalid JSON"},
  };
  for (const auto& c : cases) {
    c.arrange();
    try {
      tailscale_json({"status", "--json"});
      // Without this line a call that returned normally would pass unnoticed, since the comparison
      // is made only in the handler.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const TailscaleError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.what;
    }
  }
  fake.set_status(status_answer());
  EXPECT_EQ(tailscale_json({"status", "--json"})["BackendState"], "Running");
}

TEST(TailscaleJson, ASlowCliIsKilledAfterTheTimeLimit) {
  FakeTailscale fake;
  fake.set_status(status_answer());
  fake.set_delay("status", 60);  // in a child of the fake's shell: the whole group must die
  const auto started = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [] { return tailscale_json({"status", "--json"}); });
  // Bounded: a CLI left running would hold its pipe, and this call, for a minute.
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  // get() throws again on this thread what the call threw on the other one. An error of another
  // type is not caught here and fails the test.
  try {
    call.get();
    ADD_FAILURE() << "a slow CLI gave an answer";
  } catch (const TailscaleError& error) {
    EXPECT_EQ(std::string(error.what()), "Tailscale did not answer within 4 seconds");
  }
  // The lower bound is half a second under the limit of 4 seconds, so an error raised at once,
  // with the right text but without waiting, would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3500ms);  // the limit was waited out
}

}  // namespace
}  // namespace tqr::peers
