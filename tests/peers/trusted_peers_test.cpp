#include "peers/trusted_peers.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tqr::peers {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

IdentityRecord laptop(const std::string& ip) {
  return IdentityRecord{.stable_id = "nPEER",
                        .user_id = "12345",
                        .login_name = "owner@example.com",
                        .display_name = "Owner",
                        .hostname = "Laptop",
                        .dns_name = "laptop.example.ts.net",
                        .ip = ip,
                        .os = "windows"};
}

Json read_json(const std::filesystem::path& path) {
  return Json::parse(test::read_file(path));
}

TEST(UtcTimestamp, UsesTheExtendedFormWithMicrosecondsOnlyWhenPresent) {
  const sys_days day = year{2026} / 3 / 7;
  EXPECT_EQ(utc_timestamp(day + 9h + 5min + 3s), "2026-03-07T09:05:03+00:00");
  EXPECT_EQ(utc_timestamp(day + 9h + 5min + 3s + 120us), "2026-03-07T09:05:03.000120+00:00");
  EXPECT_EQ(utc_timestamp(day + 23h + 59min + 59s + 999999us + 900ns),
            "2026-03-07T23:59:59.999999+00:00");  // cut, never rounded into the next day
}

TEST(TrustedPeerStore, RemembersAPeerInTheFileFormat) {
  test::TempDir root;
  TrustedPeerStore store(root.path());
  store.remember(laptop("100.101.102.103"));

  const Json file = read_json(root / "trusted-tailscale-peers.json");
  ASSERT_EQ(file["version"], 1);
  ASSERT_EQ(file["peers"].size(), 1u);
  const Json& record = file["peers"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"stable_id", "user_id", "login_name", "display_name",
                                            "hostname", "dns_name", "last_ip", "first_seen",
                                            "last_seen"}));
  EXPECT_EQ(record["last_ip"], "100.101.102.103");
  EXPECT_EQ(record["hostname"], "Laptop");
  EXPECT_EQ(record["first_seen"], record["last_seen"]);
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  EXPECT_TRUE(std::regex_match(record["last_seen"].get<std::string>(), iso)) << record["last_seen"];
}

TEST(TrustedPeerStore, RememberingAgainKeepsFirstSeenAndThePlace) {
  test::TempDir root;
  // Records written by hand or by another version, with a key this one does not know.
  test::write_file(root / "trusted-tailscale-peers.json", R"({
    "version": 1,
    "peers": [
      {"stable_id": "nOTHER", "hostname": "Other", "note": "kept as it is", "first_seen": 7},
      {"stable_id": "nPEER", "last_ip": "100.101.102.1", "first_seen": "2025-01-02T03:04:05+00:00",
       "last_seen": "2025-01-02T03:04:05+00:00", "extra": true},
      {"stable_id": "nTHIRD"}
    ]
  })");
  TrustedPeerStore store(root.path());
  store.remember(laptop("100.101.102.103"));

  const Json file = read_json(root / "trusted-tailscale-peers.json");
  ASSERT_EQ(file["peers"].size(), 3u);
  EXPECT_EQ(file["peers"][0], Json::parse(R"({"stable_id": "nOTHER", "hostname": "Other",
                                              "note": "kept as it is", "first_seen": 7})"));
  const Json& again = file["peers"][1];
  EXPECT_EQ(again["stable_id"], "nPEER");
  EXPECT_EQ(again["first_seen"], "2025-01-02T03:04:05+00:00");
  EXPECT_NE(again["last_seen"], "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(again["last_ip"], "100.101.102.103");
  EXPECT_FALSE(again.contains("extra"));  // the record is rebuilt from the identity
  EXPECT_EQ(file["peers"][2], Json::parse(R"({"stable_id": "nTHIRD"})"));
}

TEST(TrustedPeerStore, LoadingIsTolerant) {
  struct Case {
    const char* what;
    const char* content;
    std::vector<std::string> kept;
    bool logged;
  };
  const Case cases[] = {
      {"not JSON", "{peers", {}, true},
      {"not an object", "[]", {}, true},
      {"peers not a list", R"({"peers": {"a": 1}})", {}, true},
      {"no peers", R"({"version": 1})", {}, false},
      {"null peers", R"({"peers": null})", {}, false},
      {"stops at a record that is no object",
       R"({"peers": [{"stable_id": "a"}, 5, {"stable_id": "b"}]})",
       {"a"},
       true},
      {"drops records without a stable id",
       R"({"peers": [{"stable_id": ""}, {"hostname": "x"}, {"stable_id": "c"}]})",
       {"c"},
       false},
      {"a repeated id replaces in place",
       R"({"peers": [{"stable_id": "a", "n": 1}, {"stable_id": "b"}, {"stable_id": "a", "n": 2}]})",
       {"a", "b"},
       false},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    test::write_file(root / "trusted-tailscale-peers.json", c.content);
    test::LogCapture log;
    TrustedPeerStore store(root.path());
    std::vector<std::string> kept;
    for (const auto& [id, record] : store.peers().items()) kept.push_back(id);
    EXPECT_EQ(kept, c.kept) << c.what;
    const auto errors = log.find(spdlog::level::err, "Ignoring unreadable trusted peer registry: " +
                                                         app::path_to_utf8(store.path()));
    EXPECT_EQ(errors.size(), c.logged ? 1u : 0u) << c.what;
  }
  test::TempDir root;
  test::write_file(root / "trusted-tailscale-peers.json",
                   R"({"peers": [{"stable_id": "a", "n": 1}, {"stable_id": "a", "n": 2}]})");
  EXPECT_EQ(TrustedPeerStore(root.path()).peers()["a"]["n"], 2);
}

TEST(TrustedPeerStore, KeepsAPartlyReadFileAsideBeforeRewritingIt) {
  test::TempDir root;
  const std::string damaged = R"({"peers": [{"stable_id": "a"}, "junk", {"stable_id": "b"}]})";
  test::write_file(root / "trusted-tailscale-peers.json", damaged);
  test::LogCapture log;
  TrustedPeerStore store(root.path());
  store.remember(laptop("100.101.102.103"));
  EXPECT_EQ(test::read_file(root / "trusted-tailscale-peers.json.damaged"), damaged);
  EXPECT_EQ(read_json(root / "trusted-tailscale-peers.json")["peers"].size(), 2u);
}

TEST(TrustedPeerStore, AFailedWriteIsAnError) {
  test::TempDir root;
  test::write_file(root / "not-a-folder", "");
  TrustedPeerStore store(root / "not-a-folder");
  EXPECT_ANY_THROW(store.remember(laptop("100.101.102.103")));
}

}  // namespace
}  // namespace tqr::peers
