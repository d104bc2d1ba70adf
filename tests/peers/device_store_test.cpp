/*
 * Checks the store of paired devices through its public calls and through the JSON file it keeps.
 * A test usually changes a store and then opens a second one on the same folder, which shows what
 * was saved and not just what is in memory. Other tests write the file by hand to see how loading
 * treats odd or broken entries, or make saving fail. The last ones let two stores, or several
 * threads on one store, write to the same file, where no saved device may be lost.
 */
#include "peers/device_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tqr::peers {
namespace {

using Json = nlohmann::ordered_json;

// Hyphens are dropped and letters raised, giving "ABCDEFGHIJ". That is exactly the minimum length,
// so removing one letter makes the key too short.
constexpr const char* KEY = "abcd-efgh-ij";  // ten letters once normalised

class DeviceStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return root / "devices.json"; }
  Json read_json() const { return Json::parse(test::read_file(file())); }

  // GoogleTest builds a new fixture object for each test, so each starts in a folder of its own
  // without a device file.
  test::TempDir root;
};

TEST_F(DeviceStoreTest, UpsertStoresAPairingProfileWithItsKeyProtected) {
  DeviceStore store(root.path());
  const DeviceProfile saved =
      store.upsert("Desk-PC", "Desk PC", "desk.example.ts.net", 45830, KEY, "ab:cd");
  EXPECT_EQ(saved.id, "desk-pc");
  EXPECT_EQ(saved.fingerprint, "AB:CD");
  EXPECT_EQ(saved.auth_mode, "pairing");
  EXPECT_EQ(saved.stable_id, "");
  EXPECT_FALSE(saved.pairing_key_dpapi.empty());
  EXPECT_EQ(test::read_file(file()).find("ABCDEFGHIJ"), std::string::npos);  // never in plain form
  EXPECT_EQ(store.pairing_key(saved), "ABCDEFGHIJ");

  // Ids are stored in lower case and looked up without regard to case.
  EXPECT_EQ(store.get("DESK-pc"), saved);
  EXPECT_EQ(DeviceStore(root.path()).all(), std::vector<DeviceProfile>{saved});

  const Json written = read_json();
  EXPECT_EQ(written["version"], 2);
  // The JSON type keeps members in file order, so this pins the order in which they are written as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : written["devices"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "pairing_key_dpapi",
                                            "fingerprint", "auth_mode", "stable_id"}));
}

TEST_F(DeviceStoreTest, AShortKeyIsRefusedAndNothingIsStored) {
  DeviceStore store(root.path());
  try {
    // Eleven characters with the hyphens but nine letters: the minimum counts what remains after
    // normalising.
    store.upsert("desk", "Desk", "desk", 45830, "abcd-efgh-i");
    ADD_FAILURE() << "a nine-character key was accepted";
  } catch (const DeviceStoreError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Pairing password must contain at least 10 letters or numbers");
  }
  // The refusal must come before both the change in memory and the first write, so not even an
  // empty file appears.
  EXPECT_TRUE(store.all().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DeviceStoreTest, ValuesAreBroughtToTheirNormalForms) {
  struct Case {
    long long port;
    std::string name;
    std::string host;
    int stored_port;
    std::size_t name_length;
    std::size_t host_length;
  };
  // Ports are clamped to 1 through 65535, names are cut to 80 characters and hosts to 255. Lengths
  // are counted in code points, since a byte count would differ for the text beyond ASCII.
  const Case cases[] = {
      {0, "short", "h", 1, 5, 1},
      {-4, "short", "h", 1, 5, 1},
      {65535, "short", "h", 65535, 5, 1},
      {70000, "short", "h", 65535, 5, 1},
      {45830, std::string(100, 'n'), std::string(300, 'h'), 45830, 80, 255},
      {45830, std::string(90, 'a') + "\xc3\xa9", "h", 45830, 80, 1},
  };
  DeviceStore store(root.path());
  for (const auto& c : cases) {
    const DeviceProfile saved = store.upsert("id", c.name, c.host, c.port, KEY);
    EXPECT_EQ(saved.port, c.stored_port) << c.port;
    EXPECT_EQ(app::code_point_count(saved.name), c.name_length);
    EXPECT_EQ(app::code_point_count(saved.host), c.host_length);
    // The automatic path must clamp the port the same way as the pairing path.
    EXPECT_EQ(store.upsert_auto("id", c.name, c.host, c.port, "nX").port, c.stored_port);
  }
  // Cut by characters, never inside one.
  const std::string euros = std::string(79, 'x') + "\xe2\x82\xac\xe2\x82\xac";
  // The name has 81 characters, and the 80th is a euro sign of three bytes. It must survive whole,
  // making 82 bytes; a cut at 80 bytes would leave a broken character.
  EXPECT_EQ(store.upsert("id", euros, "h", 1, KEY).name, std::string(79, 'x') + "\xe2\x82\xac");
}

TEST_F(DeviceStoreTest, ReplacingAProfileKeepsItsPlaceAndDropsThePin) {
  DeviceStore store(root.path());
  store.upsert("a", "A", "a", 1, KEY);
  store.upsert("b", "B", "b", 2, KEY, "AA:BB");
  store.upsert("c", "C", "c", 3, KEY);
  // "B" finds the profile saved as "b", so this replaces it instead of adding a fourth. No
  // fingerprint is passed, and the old one must not carry over to the new key.
  const DeviceProfile again = store.upsert("B", "B again", "b2", 4, "klmn-opqr-st");
  EXPECT_EQ(again.fingerprint, "");  // the next connection pins anew

  std::vector<std::string> order;
  // Read through a new store, so the order checked is the one in the file.
  for (const auto& profile : DeviceStore(root.path()).all()) order.push_back(profile.name);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B again", "C"}));
  EXPECT_EQ(store.pairing_key(*store.get("b")), "KLMNOPQRST");
}

TEST_F(DeviceStoreTest, UpsertAutoKeepsTheSavedKeyAndPin) {
  DeviceStore store(root.path());
  const DeviceProfile paired = store.upsert("desk", "Desk", "desk", 45830, KEY, "aa:bb");
  // Only the way of signing in, the stable ID and the address change. The protected key is
  // compared as stored text, so it must be carried over as it is, not protected anew.
  const DeviceProfile automatic =
      store.upsert_auto("DESK", "Desk", "desk.example.ts.net", 45830, "nDESK");
  EXPECT_EQ(automatic.auth_mode, "tailscale");
  EXPECT_EQ(automatic.stable_id, "nDESK");
  EXPECT_EQ(automatic.pairing_key_dpapi, paired.pairing_key_dpapi);
  EXPECT_EQ(automatic.fingerprint, "AA:BB");
  EXPECT_EQ(automatic.host, "desk.example.ts.net");

  // And back: a new key clears the pin and the stable ID.
  const DeviceProfile repaired = store.upsert("desk", "Desk", "desk", 45830, KEY);
  EXPECT_EQ(repaired.auth_mode, "pairing");
  EXPECT_EQ(repaired.stable_id, "");
  EXPECT_EQ(repaired.fingerprint, "");

  // Without an earlier profile there is no key or pin to keep, and both stay empty.
  const DeviceProfile fresh = store.upsert_auto("new", "New", "new", 45830, "nNEW");
  EXPECT_EQ(fresh.pairing_key_dpapi, "");
  EXPECT_EQ(fresh.fingerprint, "");
  try {
    store.upsert_auto("x", "X", "x", 45830, "");
    ADD_FAILURE() << "an empty stable ID was accepted";
  } catch (const DeviceStoreError& error) {
    EXPECT_EQ(std::string(error.what()), "Tailscale stable device identity is missing");
  }
  // The refused profile must not have been added before the error was thrown.
  EXPECT_EQ(store.get("x"), std::nullopt);
}

TEST_F(DeviceStoreTest, UpdateFingerprintPinsOnlyKnownProfiles) {
  DeviceStore store(root.path());
  // An unknown id is ignored without an error, first with no file present and later with one whose
  // bytes must stay the same.
  store.update_fingerprint("ghost", "AA");
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing written

  store.upsert_auto("desk", "Desk", "desk", 45830, "nDESK");
  const std::string before = test::read_file(file());
  store.update_fingerprint("ghost", "AA");
  EXPECT_EQ(test::read_file(file()), before);

  // The id matches in any case, and the fingerprint is stored in upper case as upsert does.
  store.update_fingerprint("Desk", "12:ab");
  EXPECT_EQ(DeviceStore(root.path()).get("desk")->fingerprint, "12:AB");
}

TEST_F(DeviceStoreTest, ResultsAreCopies) {
  DeviceStore store(root.path());
  DeviceProfile saved = store.upsert("desk", "Desk", "desk", 45830, KEY);
  // Each of the three ways to obtain a profile is altered in turn; the store must still give the
  // saved values.
  saved.name = "changed";
  auto fetched = store.get("desk");
  fetched->host = "changed";
  auto everything = store.all();
  everything[0].port = 7;
  EXPECT_EQ(store.get("desk")->name, "Desk");
  EXPECT_EQ(store.get("desk")->host, "desk");
  EXPECT_EQ(store.get("desk")->port, 45830);
}

TEST_F(DeviceStoreTest, PairingKeyNeedsASavedKey) {
  DeviceStore store(root.path());
  const DeviceProfile automatic = store.upsert_auto("desk", "Desk", "desk", 45830, "nDESK");
  try {
    store.pairing_key(automatic);
    ADD_FAILURE() << "an unpaired profile gave a key";
  } catch (const DeviceStoreError& error) {
    EXPECT_EQ(std::string(error.what()), "This device is not paired");
  }
  DeviceProfile damaged = automatic;
  // A stored key that cannot be unprotected must throw rather than yield a wrong key. Which
  // exception it is stays open.
  damaged.pairing_key_dpapi = "bm90IHByb3RlY3RlZA==";
  EXPECT_ANY_THROW(store.pairing_key(damaged));
}

TEST_F(DeviceStoreTest, LoadReadsEntriesTolerantly) {
  test::write_file(file(), R"({
    "version": 2,
    "devices": [
      {"id": "Desk-PC", "host": "desk", "port": "  4242 "},
      {"id": "", "name": "skipped"},
      {"id": "laptop", "name": "Laptop", "port": 12.9, "fingerprint": "ab:cd",
       "auth_mode": "tailscale", "stable_id": "nLAP", "pairing_key_dpapi": "xyz"},
      {"id": "far", "port": 999999},
      {"id": "near", "port": -3, "name": null},
      {"id": "plain"},
      {"id": "DESK-pc", "name": "Desk again"}
    ]
  })");
  // The capture starts before the store is built, because loading happens in the constructor.
  test::LogCapture log;
  DeviceStore store(root.path());
  const auto all = store.all();
  // Seven entries give five profiles: the one with an empty id is skipped, and the last has the
  // same id as the first once lower-cased.
  ASSERT_EQ(all.size(), 5u);
  // The later duplicate takes the first one's place in the list but none of its values: host and
  // port are the defaults, not "desk" and 4242. The port given as text still matters, since a port
  // that could not be read would have ended the loading there.
  EXPECT_EQ(all[0], (DeviceProfile{.id = "desk-pc",
                                   .name = "Desk again",
                                   .host = "",
                                   .port = 45830,
                                   .pairing_key_dpapi = "",
                                   .fingerprint = "",
                                   .auth_mode = "pairing",
                                   .stable_id = ""}));
  // The port 12.9 loses its fraction, the fingerprint is raised to upper case, and the key text is
  // taken unchecked, so a damaged key shows only when it is used.
  EXPECT_EQ(all[1], (DeviceProfile{.id = "laptop",
                                   .name = "Laptop",
                                   .host = "",
                                   .port = 12,
                                   .pairing_key_dpapi = "xyz",
                                   .fingerprint = "AB:CD",
                                   .auth_mode = "tailscale",
                                   .stable_id = "nLAP"}));
  // Out-of-range ports in the file are clamped as in upsert: 999999 becomes 65535 and -3 becomes
  // 1.
  EXPECT_EQ(all[2].port, 65535);
  EXPECT_EQ(all[3].port, 1);
  EXPECT_EQ(all[3].name, "near");  // no name: the id stands in
  EXPECT_EQ(all[4].port, 45830);
  EXPECT_TRUE(log.find(spdlog::level::err, "Ignoring unreadable").empty());
}

TEST_F(DeviceStoreTest, LoadStopsAtTheFirstBadEntry) {
  struct Case {
    const char* what;
    const char* content;
    std::vector<std::string> ids;
    bool logged;
  };
  // What was read before the bad entry is kept, and what follows is dropped even if it is good:
  // "a" stays and "c" is lost. A missing or null device list counts as empty and is not an error.
  // A null port is one, although a missing port gets the default.
  const Case cases[] = {
      {"a port that is text but no number",
       R"({"devices": [{"id": "a"}, {"id": "b", "port": "abc"}, {"id": "c"}]})",
       {"a"},
       true},
      {"a port that is null", R"({"devices": [{"id": "a", "port": null}]})", {}, true},
      {"an entry that is no object", R"({"devices": [{"id": "a"}, [], {"id": "c"}]})", {"a"}, true},
      {"devices not a list", R"({"devices": "a"})", {}, true},
      {"not an object", R"(["a"])", {}, true},
      {"not JSON", "{{", {}, true},
      {"no devices", R"({"version": 2})", {}, false},
      {"null devices", R"({"devices": null})", {}, false},
  };
  for (const auto& c : cases) {
    test::write_file(file(), c.content);
    test::LogCapture log;
    DeviceStore store(root.path());
    std::vector<std::string> ids;
    for (const auto& profile : store.all()) ids.push_back(profile.id);
    EXPECT_EQ(ids, c.ids) << c.what;
    // The message must name the file and appear exactly once for a failed load.
    const auto errors = log.find(
        spdlog::level::err, "Ignoring unreadable device registry: " + app::path_to_utf8(file()));
    EXPECT_EQ(errors.size(), c.logged ? 1u : 0u) << c.what;
  }
}

TEST_F(DeviceStoreTest, APartlyReadFileIsKeptAsideBeforeTheNextSave) {
  const std::string damaged = R"({"devices": [{"id": "a"}, {"id": "b", "port": "abc"}]})";
  test::write_file(file(), damaged);
  test::LogCapture log;
  DeviceStore store(root.path());
  // Loading stopped at "b", so this save writes only "a" and the new "c". The old file is copied
  // aside unchanged first, or the entry for "b" would be lost for good.
  store.upsert_auto("c", "C", "c", 45830, "nC");
  EXPECT_EQ(test::read_file(root / "devices.json.damaged"), damaged);
  EXPECT_EQ(read_json()["devices"].size(), 2u);
}

// A pairing whose save failed must not show as paired until the next start:
// memory changes only once the file holds the change, for every kind of change.
TEST_F(DeviceStoreTest, AFailedWriteChangesNothing) {
  DeviceStore store(root.path());
  store.upsert("desk", "Desk", "desk", 45830, KEY, "AB:CD");
  // Stays valid as the yardstick for the whole loop, since none of the changes may take effect.
  const auto before = store.all();
  // A folder with something in it where the file is: reading it fails, and so
  // does replacing it.
  std::filesystem::remove(file());
  test::write_file(file() / "inside", "x");
  // The arguments are valid throughout, with full-length keys and known ids where one is needed,
  // so a throw comes from the file and not from a check of the input.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"upsert", [&] { store.upsert("desk", "Desk", "desk", 45830, "zyxw-vuts-rq"); }},
      {"upsert of a new device", [&] { store.upsert("lab", "Lab", "lab", 45830, KEY); }},
      {"upsert_auto", [&] { store.upsert_auto("desk", "Desk", "desk", 45830, "nDESK"); }},
      {"update_fingerprint", [&] { store.update_fingerprint("desk", "EF:01"); }},
      {"remove", [&] { store.remove("desk"); }},
  };
  for (const auto& [what, change] : changes) {
    EXPECT_ANY_THROW(change()) << what;
    EXPECT_EQ(store.all(), before) << what;
  }
}

// "--connect" and the running application each hold a store on one folder:
// neither may drop the devices the other saved since it last read the file.
TEST_F(DeviceStoreTest, TwoStoresOnOneFolderKeepEachOthersDevices) {
  DeviceStore application(root.path());
  DeviceStore connect(root.path());
  application.upsert("desk", "Desk", "desk", 45830, KEY);
  // Both stores were opened on an empty folder, so this one has not seen "desk". It must read the
  // file again before writing, or its save would drop that device.
  connect.upsert("lab", "Lab", "lab", 45830, KEY);
  application.update_fingerprint("lab", "AB:CD");  // a device it never read itself
  connect.upsert_auto("office", "Office", "office", 45830, "nOFFICE");

  std::vector<std::string> ids;
  for (const auto& profile : DeviceStore(root.path()).all()) ids.push_back(profile.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"desk", "lab", "office"}));
  EXPECT_EQ(DeviceStore(root.path()).get("lab")->fingerprint, "AB:CD");
  // Each store's memory is what it last read or wrote.
  EXPECT_EQ(connect.all(), DeviceStore(root.path()).all());

  // Removing on one side keeps what the other added in the meantime.
  application.upsert("garage", "Garage", "garage", 45830, KEY);
  // The id matches in any case. The result tells whether something was removed, so the second call
  // gives false.
  EXPECT_TRUE(connect.remove("DESK"));
  EXPECT_FALSE(connect.remove("desk"));
  ids.clear();
  for (const auto& profile : DeviceStore(root.path()).all()) ids.push_back(profile.id);
  // "garage" was added after the other store last touched the file, yet it survives the removal
  // and keeps its place at the end.
  EXPECT_EQ(ids, (std::vector<std::string>{"lab", "office", "garage"}));
  // Written through temporary files of their own, none left behind.
  for (const auto& entry : std::filesystem::directory_iterator(root.path()))
    EXPECT_EQ(entry.path().filename(), "devices.json");
}

TEST_F(DeviceStoreTest, ConcurrentWritersNeverShareTheFile) {
  DeviceStore store(root.path());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The store is shared by reference, while the thread number is copied because the loop goes on
    // changing it. It is part of each id, so no two threads write the same device and none may
    // replace another's.
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string id = "pc-" + std::to_string(t) + "-" + std::to_string(i);
        store.upsert_auto(id, id, id, 45830, "n" + id);
        // The device was saved just before by the same thread, so the pin must find it whatever
        // the other threads write in between.
        store.update_fingerprint(id, "ab:" + std::to_string(i));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // All writers are joined first, so file and memory are both at rest. Four threads with 25
  // devices each must give 100, and the file must equal the memory in order and content.
  const auto reloaded = DeviceStore(root.path()).all();
  EXPECT_EQ(reloaded.size(), 100u);
  EXPECT_EQ(reloaded, store.all());
}

}  // namespace
}  // namespace tqr::peers
