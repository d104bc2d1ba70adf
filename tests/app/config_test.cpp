/*
 * Checks how a host configuration folder is loaded, repaired and written back. Constructing
 * HostConfig does the whole job: it reads or creates config.json, normalises the settings, settles
 * both secrets and saves the result. The tests therefore compare the object's fields, the
 * rewritten file and often a second object loaded from the same folder. Secrets are stored under a
 * per-user key, which the fixture isolates; a nested IsolatedUserKey stands for another account
 * until its scope ends. Later tests cover failed loads, kept copies of replaced files, certificate
 * renewal and key rotation while other threads read.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/pairing_key.h"
#include "app/protection.h"
#include "app/secure_random.h"
#include "platform/line_break.h"
#include "support/temp_dir.h"
#include "support/user_key.h"

namespace tqr::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This has the same shape as a generated key, so is_generated_key accepts it too. Only a
// comparison with this constant shows that a key was kept rather than renewed.
const std::string PLAIN_KEY = "ABCDE-FGHIJ-KLMNO-PQRST-UVWX2";
// The underscore here and the hyphens in the key lie outside the standard Base64 alphabet, so
// neither plain value is also standard Base64 text.
const std::string PLAIN_TOKEN = "abcdefghijklmnopqrstuvwxyz_ABCDEFGHIJKLMNOP";  // 43, URL-safe

// Five groups of five joined by four hyphens make 29 characters. regex_match must cover the whole
// string, so extra text at either end fails.
bool is_generated_key(const std::string& key) {
  return std::regex_match(key, std::regex("[A-Z2-7]{5}(-[A-Z2-7]{5}){4}"));
}

// 43 characters is the length of 32 bytes in URL-safe Base64 without padding: 42 characters carry
// 252 bits, and one more is needed for the last 4.
bool is_generated_token(const std::string& token) {
  return std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"));
}

// A file that is not valid JSON makes parse throw, which fails the calling test without a check of
// its own.
json file_json(const fs::path& path) {
  return json::parse(test::read_file(path));
}

class HostConfigTest : public ::testing::Test {
 protected:
  // A folder holding the given config.json. Placeholder certificate files are
  // put beside it so that loading does not generate a key pair, which tests
  // about the settings have no use for.
  fs::path folder_with(const std::string& config_text, const std::string& name = "cfg") {
    // Tests that load several configurations pass a different name for each; a repeated name would
    // overwrite the earlier folder's files.
    const fs::path folder = dir_ / name;
    test::write_file(folder / "config.json", config_text);
    // Both files are needed, since loading renews the pair when either one is absent. The text is
    // no real certificate, so tests using this folder don't ask for its fingerprint.
    test::write_file(folder / "host-cert.pem", "placeholder");
    test::write_file(folder / "host-key.pem", "placeholder");
    return folder;
  }

  // Declared before dir_, so the user key is in place first and is released last. GoogleTest
  // builds a new fixture for each test, so no key or folder carries over.
  test::IsolatedUserKey user_;
  test::TempDir dir_;
};

TEST_F(HostConfigTest, AMissingFolderIsCreatedWithDefaultsSecretsAndCertificate) {
  // Neither "nested" nor the folder inside it exists yet, so loading has to create the parents as
  // well.
  const fs::path folder = dir_ / "nested" / "TarvokQuestRemote";
  HostConfig config(folder);

  EXPECT_EQ(config.root, folder);
  EXPECT_EQ(config.path, folder / "config.json");
  EXPECT_EQ(config.cert_path, folder / "host-cert.pem");
  EXPECT_EQ(config.key_path, folder / "host-key.pem");
  EXPECT_EQ(config.port, 45830);
  EXPECT_EQ(config.fps, 12);
  EXPECT_EQ(config.max_width, 1920);
  EXPECT_EQ(config.jpeg_quality, 82);
  EXPECT_EQ(config.stream_profile, "sharp_full_hd_v1");
  EXPECT_TRUE(is_generated_key(config.pairing_key())) << config.pairing_key();
  EXPECT_TRUE(is_generated_token(config.control_token)) << config.control_token;

  // Nothing here asked for a save: the constructor alone must have written the defaults.
  const json saved = file_json(config.path);
  EXPECT_EQ(saved["port"], 45830);
  EXPECT_EQ(saved["fps"], 12);
  EXPECT_EQ(saved["max_width"], 1920);
  EXPECT_EQ(saved["jpeg_quality"], 82);
  EXPECT_EQ(saved["stream_profile"], "sharp_full_hd_v1");
  // Secrets at rest only in the protected form, exactly as held.
  EXPECT_EQ(unprotect_text(saved["pairing_key"].get<std::string>()), config.pairing_key());
  EXPECT_EQ(unprotect_text(saved["control_token"].get<std::string>()), config.control_token);

  ASSERT_TRUE(fs::exists(config.cert_path));
  ASSERT_TRUE(fs::exists(config.key_path));
  const std::string fingerprint = config.certificate_fingerprint();
  // 31 pairs followed by a colon and one last pair make 32 bytes in upper-case hexadecimal, the
  // size of a SHA-256 digest.
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  EXPECT_EQ(config.certificate_fingerprint(), fingerprint);
}

// The table fixes the order of work: numbers are converted to integers first, then limited, and
// the legacy check sees the converted values. For example, a width of 1280.4 becomes 1280 and
// still counts as legacy, so it ends up as 1920.
TEST_F(HostConfigTest, SettingsAreReadClampedAndMigrated) {
  // The two profiles can differ: a file with no profile and no legacy settings is held as an empty
  // text for this load, but saved with the current profile name.
  struct Case {
    const char* name;
    const char* file;
    int port, fps, max_width, jpeg_quality;
    const char* profile;        // as held after loading
    const char* saved_profile;  // as written back
  };
  // Limits shown by the rows are fps 1 to 30, width 640 to 3840 and quality 35 to 90; the port has
  // none. A quality of -0.7 is cut to 0 and then raised to 35. Migration needs the exact trio 12,
  // 1280, 68 and no profile, and changes the width to 1920 and the quality to 82.
  const std::vector<Case> cases = {
      {"empty object gives the defaults, profile empty", "{}", 45830, 12, 1920, 82, "",
       "sharp_full_hd_v1"},
      {"below the bounds", R"({"fps": 0, "max_width": 100, "jpeg_quality": 1})", 45830, 1, 640, 35,
       "", "sharp_full_hd_v1"},
      {"above the bounds", R"({"fps": 100, "max_width": 10000, "jpeg_quality": 99})", 45830, 30,
       3840, 90, "", "sharp_full_hd_v1"},
      {"port is unbounded", R"({"port": 70000, "stream_profile": "x"})", 70000, 12, 1920, 82, "x",
       "x"},
      {"negative port kept", R"({"port": -1})", -1, 12, 1920, 82, "", "sharp_full_hd_v1"},
      {"fractions cut toward zero",
       R"({"port": 45830.9, "fps": 12.99, "max_width": 1000.5, "jpeg_quality": -0.7})", 45830, 12,
       1000, 35, "", "sharp_full_hd_v1"},
      {"integer texts",
       R"({"port": "5000", "fps": " 7 ", "max_width": "+800", "jpeg_quality": "-5"})", 5000, 7, 800,
       35, "", "sharp_full_hd_v1"},
      {"huge numbers clamp", R"({"fps": 1e30, "max_width": "99999999999999999999999"})", 45830, 30,
       3840, 82, "", "sharp_full_hd_v1"},
      {"exponent form", R"({"max_width": 2e3})", 45830, 12, 2000, 82, "", "sharp_full_hd_v1"},
      {"legacy settings migrate", R"({"fps": 12, "max_width": 1280, "jpeg_quality": 68})", 45830,
       12, 1920, 82, "sharp_full_hd_v1", "sharp_full_hd_v1"},
      {"legacy settings as texts migrate too",
       R"({"fps": "12", "max_width": 1280.4, "jpeg_quality": "68"})", 45830, 12, 1920, 82,
       "sharp_full_hd_v1", "sharp_full_hd_v1"},
      {"empty profile counts as none",
       R"({"fps": 12, "max_width": 1280, "jpeg_quality": 68, "stream_profile": ""})", 45830, 12,
       1920, 82, "sharp_full_hd_v1", "sharp_full_hd_v1"},
      {"one setting off: no migration, but the profile is written",
       R"({"fps": 12, "max_width": 1281, "jpeg_quality": 68})", 45830, 12, 1281, 68, "",
       "sharp_full_hd_v1"},
      {"legacy values under a profile stay",
       R"({"fps": 12, "max_width": 1280, "jpeg_quality": 68, "stream_profile": "sharp_full_hd_v1"})",
       45830, 12, 1280, 68, "sharp_full_hd_v1", "sharp_full_hd_v1"},
      {"clamped into the legacy values migrates",
       R"({"fps": 12, "max_width": 1280, "jpeg_quality": 68, "port": 1})", 1, 12, 1920, 82,
       "sharp_full_hd_v1", "sharp_full_hd_v1"},
      {"a profile that is not text counts as none", R"({"stream_profile": 5})", 45830, 12, 1920, 82,
       "", "sharp_full_hd_v1"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running index gives each case a folder of its own, so no case loads what an earlier one
    // saved.
    const fs::path folder = folder_with(c.file, "case" + std::to_string(index++));
    HostConfig config(folder);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.fps, c.fps);
    EXPECT_EQ(config.max_width, c.max_width);
    EXPECT_EQ(config.jpeg_quality, c.jpeg_quality);
    EXPECT_EQ(config.stream_profile, c.profile);
    const json saved = file_json(config.path);
    EXPECT_EQ(saved["port"], c.port);
    EXPECT_EQ(saved["fps"], c.fps);
    EXPECT_EQ(saved["max_width"], c.max_width);
    EXPECT_EQ(saved["jpeg_quality"], c.jpeg_quality);
    EXPECT_EQ(saved["stream_profile"], c.saved_profile);

    // The rewritten file loads to the same settings: nothing migrates twice.
    HostConfig again(folder);
    // The saved profile name is what stops a second migration. The 1281 row, for instance, comes
    // back as 12, 1281, 68, now under a profile, which is why the profile is compared with
    // saved_profile here.
    EXPECT_EQ(again.fps, c.fps);
    EXPECT_EQ(again.max_width, c.max_width);
    EXPECT_EQ(again.jpeg_quality, c.jpeg_quality);
    EXPECT_EQ(again.stream_profile, c.saved_profile);
  }
}

// These rows mark the edge of what conversion accepts: " 7 " is a valid integer text but "4.5" is
// not, and true is not taken as 1. A port of 1e20 fails where an fps of 1e30 is limited to 30,
// because the port has no bounds to pull it back.
TEST_F(HostConfigTest, UnusableFilesFailWithConfigError) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not JSON", "port = 45830"},
      {"cut short", R"({"port": 45830)"},
      {"empty file", ""},
      {"an array", "[1, 2]"},
      {"a string", "\"config\""},
      {"letters", R"({"fps": "abc"})"},
      {"a fraction as text", R"({"fps": "4.5"})"},
      {"empty text", R"({"max_width": ""})"},
      {"true", R"({"fps": true})"},
      {"null", R"({"jpeg_quality": null})"},
      {"a list", R"({"port": [45830]})"},
      {"an object", R"({"port": {"value": 1}})"},
      {"port beyond an integer", R"({"port": 1e20})"},
      {"not UTF-8", "{\"stream_profile\": \"\xff\"}"},
  };
  int index = 0;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const fs::path folder = folder_with(text, "bad" + std::to_string(index++));
    // The object needs a name: the statement HostConfig(folder); would declare a new variable
    // called folder instead of loading this one.
    EXPECT_THROW(HostConfig config(folder), ConfigError);
    // The file is left as it was for the user to look at.
    EXPECT_EQ(test::read_file(folder / "config.json"), text);
  }
}

TEST_F(HostConfigTest, PlainSecretsOfOlderInstallationsAreKeptAndRewrittenProtected) {
  const fs::path folder =
      folder_with(json{{"pairing_key", PLAIN_KEY}, {"control_token", PLAIN_TOKEN}}.dump());
  {
    // The inner scope ends this object before the file is examined, so what is read below is what
    // loading alone left behind.
    HostConfig config(folder);
    EXPECT_EQ(config.pairing_key(), PLAIN_KEY);
    EXPECT_EQ(config.control_token, PLAIN_TOKEN);
  }
  const json saved = file_json(folder / "config.json");
  const std::string stored_key = saved["pairing_key"];
  const std::string stored_token = saved["control_token"];
  std::vector<unsigned char> ignored;
  // Only success matters here, so the decoded bytes are dropped. The stored form has to be strict
  // Base64, whereas the plain values contain characters from outside that alphabet.
  EXPECT_TRUE(base64_decode_strict(stored_key, ignored)) << stored_key;
  EXPECT_TRUE(base64_decode_strict(stored_token, ignored)) << stored_token;
  // The raw text is searched rather than one field, so a plain token left anywhere in the file
  // would be found.
  EXPECT_EQ(test::read_file(folder / "config.json").find(PLAIN_TOKEN), std::string::npos);

  // This load takes the other path: the first one met plain values, this one has to unprotect what
  // the first one wrote.
  HostConfig again(folder);
  EXPECT_EQ(again.pairing_key(), PLAIN_KEY);
  EXPECT_EQ(again.control_token, PLAIN_TOKEN);
}

// The two secrets are judged separately: a token that is too short is replaced while the key
// beside it stays. A token needs at least 32 characters, counted as UTF-8 characters.
TEST_F(HostConfigTest, ShortOrUnusableSecretsAreReplaced) {
  // One character in two bytes, which makes a count of bytes and a count of characters give
  // different answers.
  const std::string e_acute = "\xc3\xa9";
  std::string thirty_one_accents;
  for (int i = 0; i < 31; ++i) thirty_one_accents += e_acute;
  // The secrets are held as json rather than text so that rows can also carry a number or an
  // array.
  struct Case {
    const char* name;
    json key;
    json token;
    bool key_kept;
    bool token_kept;
  };
  // The last row's token is 44 characters long, so length is not what rules it out: text that
  // decodes as Base64 but cannot be unprotected is not accepted as a plain secret.
  const std::vector<Case> cases = {
      {"31-character token", PLAIN_KEY, PLAIN_TOKEN.substr(0, 31), true, false},
      {"32-character token is enough", PLAIN_KEY, PLAIN_TOKEN.substr(0, 32), true, true},
      // Characters, not bytes: 31 of them in 62 bytes is still too short...
      {"31 two-byte characters", PLAIN_KEY, thirty_one_accents, true, false},
      // ...and 32 of them in 33 bytes is enough.
      {"32 characters in 33 bytes", PLAIN_KEY, PLAIN_TOKEN.substr(0, 31) + e_acute, true, true},
      {"empty values", "", "", false, false},
      {"values that are not text", 12345, json::array(), false, false},
      {"Base64 that was never protected",
       "QUJDRA==", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=", false, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder =
        folder_with(json{{"pairing_key", c.key}, {"control_token", c.token}}.dump(),
                    "s" + std::to_string(index++));
    HostConfig config(folder);
    // get<std::string>() throws on a number or an array, so the original is only converted in the
    // branch where it was text and was kept.
    if (c.key_kept) {
      EXPECT_EQ(config.pairing_key(), c.key.get<std::string>());
    } else {
      EXPECT_TRUE(is_generated_key(config.pairing_key())) << config.pairing_key();
    }
    if (c.token_kept) {
      EXPECT_EQ(config.control_token, c.token.get<std::string>());
    } else {
      EXPECT_TRUE(is_generated_token(config.control_token)) << config.control_token;
    }
    const json saved = file_json(config.path);
    EXPECT_EQ(unprotect_text(saved["pairing_key"].get<std::string>()), config.pairing_key());
    EXPECT_EQ(unprotect_text(saved["control_token"].get<std::string>()), config.control_token);
  }
}

TEST_F(HostConfigTest, SecretsOfAnotherUserAreRegeneratedForThisOne) {
  const fs::path folder = dir_ / "copied";
  std::string old_key;
  std::string old_token;
  {
    // While this object lives, secrets are protected for the other user. When the block ends, the
    // fixture's own user key applies again.
    test::IsolatedUserKey other_user;
    HostConfig config(folder);
    old_key = config.pairing_key();
    old_token = config.control_token;
  }
  // This temporary object is the first load under the fixture's user, so the secrets are renewed
  // here; the next line then loads the renewed ones.
  const std::string fingerprint = HostConfig(folder).certificate_fingerprint();
  HostConfig config(folder);
  EXPECT_TRUE(is_generated_key(config.pairing_key()));
  EXPECT_NE(config.pairing_key(), old_key);
  EXPECT_TRUE(is_generated_token(config.control_token));
  EXPECT_NE(config.control_token, old_token);
  // Saved for this user, and the TLS identity is untouched.
  const json saved = file_json(config.path);
  EXPECT_EQ(unprotect_text(saved["pairing_key"].get<std::string>()), config.pairing_key());
  EXPECT_EQ(config.certificate_fingerprint(), fingerprint);
}

// A secret that cannot be read back is renewed, but the file that held it may
// be the only copy (another XDG_DATA_HOME, a key file that comes back): it is
// kept as "config.json.damaged", and the load says what was renewed and why.
TEST_F(HostConfigTest, UnreadableSecretsAreRenewedAndThePreviousFileIsKept) {
  std::string other_key;
  std::string other_token;
  {
    // protect_text works with the user key in force at the time of the call, so these two values
    // can't be read back after the block.
    test::IsolatedUserKey other_user;  // protected for another account
    other_key = protect_text(PLAIN_KEY);
    other_token = protect_text(PLAIN_TOKEN);
  }
  // Made under the fixture's key, the one in force when the cases are loaded, so these stay
  // readable.
  const std::string own_key = protect_text(PLAIN_KEY);
  const std::string own_token = protect_text(PLAIN_TOKEN);
  struct Case {
    const char* name;
    std::string key;
    std::string token;
    bool key_renewed;
    bool token_renewed;
  };
  const std::vector<Case> cases = {
      {"both of another account", other_key, other_token, true, true},
      {"only the token of another account", own_key, other_token, false, true},
      {"only the key of another account", other_key, own_token, true, false},
      {"Base64 that was never protected", "QUJDRA==", own_token, true, false},
      {"both readable", own_key, own_token, false, false},
      {"plain values of an older installation", PLAIN_KEY, PLAIN_TOKEN, false, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact text is kept because the copy has to match it byte for byte.
    const std::string original =
        json{{"port", 45830}, {"pairing_key", c.key}, {"control_token", c.token}}.dump();
    const fs::path folder = folder_with(original, "r" + std::to_string(index++));
    HostConfig config(folder);
    // Each readable row holds PLAIN_KEY in plain or protected form, so any other value means that
    // the key was renewed. The token works the same way.
    EXPECT_EQ(config.pairing_key() != PLAIN_KEY, c.key_renewed) << config.pairing_key();
    EXPECT_EQ(config.control_token != PLAIN_TOKEN, c.token_renewed);

    const fs::path copy = folder / "config.json.damaged";
    // One warning is expected for each renewed secret, the key's before the token's, so the
    // comparison below goes by position.
    std::vector<std::string> expected;
    if (c.key_renewed) expected.push_back("pairing key");
    if (c.token_renewed) expected.push_back("control token");
    ASSERT_EQ(config.load_warnings().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& warning = config.load_warnings()[i];
      // rfind with position 0 can only match at the very start, so this is a prefix check. It
      // stops at the opening bracket and leaves the wording of the reason free.
      EXPECT_EQ(warning.rfind("The " + expected[i] +
                                  " was renewed because the stored one could "
                                  "not be read back (",
                              0),
                0u)
          << warning;
      EXPECT_NE(warning.find("kept as " + copy.string()), std::string::npos) << warning;
    }
    // Plain values are also rewritten, in protected form, but nothing is lost by that, so no copy
    // is made.
    if (expected.empty()) {
      EXPECT_FALSE(fs::exists(copy));
    } else {
      EXPECT_EQ(test::read_file(copy), original);
      EXPECT_NE(test::read_file(config.path), original) << "saved with the new secret";
    }
  }
}

// Starts that alternate between two per-user keys (two values of
// XDG_DATA_HOME) renew the secrets each time; the copy of the very first file,
// the one that holds the original key, is never replaced by a later one.
TEST_F(HostConfigTest, RenewingAgainKeepsEveryEarlierCopy) {
  const fs::path folder = dir_ / "alternating";
  std::vector<std::string> files;  // config.json as each start found it
  {
    HostConfig first(folder);  // this user's key
  }
  // From here to the end of the test the other user's key applies, except where a start below
  // switches XDG_DATA_HOME back.
  test::IsolatedUserKey other_user;
  for (int start = 0; start < 3; ++start) {
    // Read before loading, since the load replaces the file with renewed secrets.
    files.push_back(test::read_file(folder / "config.json"));
    if (start % 2 == 0) {
      HostConfig config(folder);  // the other user's key
      EXPECT_EQ(config.load_warnings().size(), 2u);
    } else {
      // Back to the first key: a scope of its own for XDG_DATA_HOME.
      test::ScopedEnv first_key("XDG_DATA_HOME", user_.path().string().c_str());
      // Declared after first_key, so the variable is already switched when the load looks for the
      // user key.
      HostConfig config(folder);
      EXPECT_EQ(config.load_warnings().size(), 2u);
    }
  }
  // Start 0 finds the file made under the first key and keeps it without a number. Start 1 keeps
  // what start 0 wrote as ".1", and start 2 keeps what start 1 wrote as ".2".
  EXPECT_EQ(test::read_file(folder / "config.json.damaged"), files[0]);
  EXPECT_EQ(test::read_file(folder / "config.json.damaged.1"), files[1]);
  EXPECT_EQ(test::read_file(folder / "config.json.damaged.2"), files[2]);
}

// A per-user key file that cannot be used makes protecting fail too: the load
// fails and the file with the secrets is left as it was.
TEST_F(HostConfigTest, DamagedUserKeyFileLeavesTheConfigurationAsItWas) {
  const fs::path folder = dir_ / "kept";
  { HostConfig first(folder); }
  const std::string before = test::read_file(folder / "config.json");
  const fs::path key_file = user_.path() / "TarvokQuestRemoteKeys" / "user.key";
  // Confirms that the first load put its key at this path. Otherwise the write below would only
  // create an unrelated file, and the next load would not meet a damaged key.
  ASSERT_TRUE(fs::exists(key_file));
  test::write_file(key_file, "short");
  // The settings are still valid here, so the failure is a std::system_error, not the ConfigError
  // that an unusable config.json gives.
  EXPECT_THROW(HostConfig again(folder), std::system_error);
  EXPECT_EQ(test::read_file(folder / "config.json"), before);
}

TEST_F(HostConfigTest, FileHoldsExactlyTheSevenKeysInOrder) {
  // nlohmann::json keeps object keys sorted by name, so the file starts in alphabetical order. The
  // order expected below can therefore only come from saving, which also has to drop the unknown
  // key.
  const fs::path folder = folder_with(json{
      {"zzz_unknown", 1},
      {"control_token", PLAIN_TOKEN},
      {"jpeg_quality", 75},
      {"stream_profile", "custom"},
      {"pairing_key", PLAIN_KEY},
      {"max_width", 2560},
      {"fps", 20},
      {"port", 5000}}.dump());
  HostConfig config(folder);
  std::string text = test::read_file(config.path);

  const std::regex secret("\"(pairing_key|control_token)\": \"([A-Za-z0-9+/=]+)\"");
  std::vector<std::string> secrets;
  // The iterator refers to both text and secret, so neither may change or go away during the loop.
  // Group 2 is the value without its quotes.
  for (std::sregex_iterator it(text.begin(), text.end(), secret), end; it != end; ++it) {
    secrets.push_back((*it)[2]);
  }
  // Stops the test here if a secret is missing, since both are indexed next.
  ASSERT_EQ(secrets.size(), 2u) << text;
  EXPECT_EQ(unprotect_text(secrets[0]), PLAIN_KEY);
  EXPECT_EQ(unprotect_text(secrets[1]), PLAIN_TOKEN);

  std::string expected =
      "{\n"
      "  \"port\": 5000,\n"
      "  \"fps\": 20,\n"
      "  \"max_width\": 2560,\n"
      "  \"jpeg_quality\": 75,\n"
      "  \"stream_profile\": \"custom\",\n"
      "  \"pairing_key\": \"<secret>\",\n"
      "  \"control_token\": \"<secret>\"\n"
      "}";
  // The expected text is written with "\n" and converted to the line break of the platform, the
  // one the saved file uses. There is no break after the closing brace.
  expected = std::regex_replace(expected, std::regex("\n"), std::string(platform::LINE_BREAK));
  // The secret values were checked above, so they are masked; $1 keeps each name, which leaves the
  // order of the two fields under comparison.
  EXPECT_EQ(std::regex_replace(text, secret, "\"$1\": \"<secret>\""), expected);
}

TEST_F(HostConfigTest, CertificateIsKeptWhileBothFilesExist) {
  const fs::path folder = dir_ / "identity";
  std::string fingerprint;
  std::string cert_pem;
  {
    HostConfig first(folder);
    fingerprint = first.certificate_fingerprint();
    cert_pem = test::read_file(first.cert_path);
  }
  HostConfig second(folder);
  EXPECT_EQ(second.certificate_fingerprint(), fingerprint);
  EXPECT_EQ(test::read_file(second.cert_path), cert_pem);

  // A lone certificate without its key is replaced together with a new key.
  fs::remove(folder / "host-key.pem");
  HostConfig after_key_loss(folder);
  const std::string second_fingerprint = after_key_loss.certificate_fingerprint();
  EXPECT_NE(second_fingerprint, fingerprint);
  EXPECT_TRUE(fs::exists(folder / "host-key.pem"));

  // The opposite loss: a key without its certificate is not reused either. Its text is read before
  // the load, which replaces it.
  fs::remove(folder / "host-cert.pem");
  const std::string key_pem = test::read_file(folder / "host-key.pem");
  HostConfig after_cert_loss(folder);
  EXPECT_NE(after_cert_loss.certificate_fingerprint(), second_fingerprint);
  EXPECT_NE(test::read_file(folder / "host-key.pem"), key_pem);
}

TEST_F(HostConfigTest, RotationIsSavedAndReadersNeverSeeAHalfKey) {
  const fs::path folder = folder_with("{}");
  HostConfig config(folder);
  std::vector<std::string> held = {config.pairing_key()};
  std::atomic<bool> done = false;
  // Each reader has its own set, so inserting needs no lock. The vector gets its full size here,
  // which keeps the references taken below valid.
  std::vector<std::set<std::string>> seen(3);
  std::vector<std::thread> readers;
  for (auto& mine : seen) {
    readers.emplace_back([&config, &done, &mine] {
      while (!done.load()) mine.insert(config.pairing_key());
    });
  }
  // Only this thread rotates, so the key read straight after a rotation is the one that rotation
  // made.
  for (int i = 0; i < 40; ++i) {
    config.rotate_pairing_key();
    held.push_back(config.pairing_key());
  }
  // The flag ends the readers' loops, and joining them comes before their sets are read; without
  // the join, a set could still be growing.
  done = true;
  for (auto& reader : readers) reader.join();

  // The first key and 40 rotations give 41 entries. A set drops duplicates, so the sizes match
  // only if all the keys differ.
  const std::set<std::string> valid(held.begin(), held.end());
  EXPECT_EQ(valid.size(), held.size()) << "a rotation kept the old key";
  for (const auto& mine : seen) {
    // A key mixed from two rotations would equal none of those held. Each key seen has to be one
    // that was in force as a whole.
    for (const auto& key : mine) EXPECT_TRUE(valid.contains(key)) << "torn key: " << key;
  }
  // The file holds the last key.
  EXPECT_EQ(HostConfig(folder).pairing_key(), held.back());
}

// The host reads the key at each authentication: a rotation whose save failed
// must leave the old key in use, the one the page shows and a restart reads.
TEST_F(HostConfigTest, ARotationWhoseSaveFailsKeepsTheOldKey) {
  const fs::path folder = folder_with("{}");
  HostConfig config(folder);
  const std::string old_key = config.pairing_key();
  // A folder with something in it where the file is: the replace must fail.
  fs::remove(folder / "config.json");
  // Makes config.json a folder that is not empty, which a file cannot be renamed over. Removing
  // the real file first frees the name.
  test::write_file(folder / "config.json" / "inside", "x");
  // Only the failure matters here, not its type. For the next check to hold, the new key may not
  // come into use before its save has succeeded.
  EXPECT_ANY_THROW(config.rotate_pairing_key());
  EXPECT_EQ(config.pairing_key(), old_key);
}

TEST_F(HostConfigTest, DefaultFolderIsInTheLocalApplicationDataFolder) {
  {
    test::ScopedEnv local("LOCALAPPDATA", (dir_ / "Local").string().c_str());
    EXPECT_EQ(default_config_dir(), dir_ / "Local" / "TarvokQuestRemote");
  }
  // With LOCALAPPDATA cleared, the choice falls to XDG_DATA_HOME. Both overrides last until the
  // end of the test.
  test::ScopedEnv no_local("LOCALAPPDATA", nullptr);
  test::ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "share").string().c_str());
  EXPECT_EQ(default_config_dir(), dir_ / "share" / "TarvokQuestRemote");
  // Asking for the default folder only works out a path; creating it is left to HostConfig.
  EXPECT_FALSE(fs::exists(dir_ / "share"));
}

}  // namespace
}  // namespace tqr::app
