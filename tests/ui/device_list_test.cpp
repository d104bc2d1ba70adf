// What the "Devices" page decides, without widgets: listing, search, row texts,
// button choice and the reading of the "Add computer" input.
#include "ui/device_list.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/tray_text.h"

namespace tqr::ui {
namespace {

// Checks string and list decisions as plain function calls, mostly by running a table of rows
// through one loop. Small builders make discovered and saved devices, which are merged into
// display entries; the entries are then matched, labelled and described. The later tests feed raw
// text to the input reader and the tray formatters. The tests share no state, and most loops
// stream the row into the failure message, so a new row needs a distinguishing text.
peers::DeviceRecord record(std::string id, std::string name, bool online, bool self = false,
                           bool auto_auth = false) {
  peers::DeviceRecord r;
  r.id = id;
  r.host = id;
  r.name = std::move(name);
  r.online = online;
  r.self = self;
  r.auto_auth = auto_auth;
  r.stable_id = auto_auth ? "n" + id : "";
  return r;
}

// The address doubles as id and host, so a merge by either field sees the same text. Pass a port
// other than the default when a test must show that the saved port survives.
peers::DeviceProfile saved(std::string id, std::string name, int port = 45830) {
  peers::DeviceProfile p;
  p.id = id;
  p.host = id;
  p.name = std::move(name);
  p.port = port;
  return p;
}

// Reduces the entries to names, so one comparison covers order, count and duplicates together.
std::vector<std::string> names(const std::vector<DeviceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(DeviceEntries, ThisComputerThenPeersThenSavedOnesNotListed) {
  const auto own = record("desk.example.ts.net", "Desk", true, true);
  // Gamma is offline and still expected in the list: being offline does not hide a discovered
  // peer.
  const std::vector peers_found = {record("beta.example.ts.net", "Beta", true, false, true),
                                   record("gamma.example.ts.net", "Gamma", false)};
  struct Case {
    const char* what;
    std::vector<peers::DeviceProfile> saved;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing saved", {}, {"Desk", "Beta", "Gamma"}},
      {"saved only, in saved order",
       {saved("zeta.lan", "Zeta", 5000), saved("alpha.lan", "Alpha")},
       {"Desk", "Beta", "Gamma", "Zeta", "Alpha"}},
      {"a saved peer in another letter case is listed once",
       {saved("BETA.example.ts.net", "Beta saved"), saved("Desk.Example.ts.net", "Me saved")},
       {"Desk", "Beta", "Gamma"}},
  };
  for (const auto& c : cases) {
    const auto entries = gather_device_entries(own, 50000, peers_found, c.saved);
    EXPECT_EQ(names(entries), c.expected) << c.what;
    // The second argument is this computer's own port, and it must land on the first entry.
    EXPECT_EQ(entries[0].port, 50000) << c.what;
    // Indexes 0 to 2 are this computer and the two peers, so saved entry i comes from c.saved[i -
    // 3]. That mapping holds only while no saved device is dropped as a duplicate; in the letter
    // case row both are dropped, the size is 3 and the loop does not run.
    for (std::size_t i = 3; i < entries.size(); ++i) {
      EXPECT_FALSE(entries[i].online) << c.what;
      EXPECT_FALSE(entries[i].self) << c.what;
      EXPECT_FALSE(entries[i].auto_auth) << c.what;
      EXPECT_EQ(entries[i].port, c.saved[i - 3].port) << c.what;
    }
  }
}

TEST(DeviceEntries, SearchMatchesNameOrAddressIgnoringCaseAndBlanks) {
  DeviceEntry entry;
  entry.name = "Office PC";
  entry.host = "office.example.ts.net";
  // Outer blanks are trimmed, so three spaces act like an empty search and match. Inner blanks
  // count as typed: "office  pc" with two spaces does not match "Office PC".
  struct Case {
    const char* search;
    bool visible;
  } cases[] = {{"", true},        {"   ", true},     {"office pc", true},
               {"OFFICE", true},  {"  pc  ", true},  {"example.ts", true},
               {"100.64", false}, {"laptop", false}, {"office  pc", false}};
  for (const auto& c : cases) EXPECT_EQ(entry_matches(entry, c.search), c.visible) << c.search;
}

TEST(DeviceEntries, ButtonAndDetailFollowTheEntryKind) {
  // Auto-auth is set here on purpose: being this computer must win over it, both in the button and
  // in the detail text.
  auto self = entry_from_record(record("desk", "Desk", true, true, true));
  auto peer_auto = entry_from_record(record("beta", "Beta", true, false, true));
  auto peer_plain = entry_from_record(record("gamma", "Gamma", true));
  DeviceEntry saved_only;
  saved_only.id = saved_only.host = "zeta";
  saved_only.name = "Zeta";
  // Two priorities show in the rows. Auto-auth beats a saved pairing for the action and the
  // detail, yet a saved auto-auth peer still offers pairing again. That offer needs a saved device
  // that is not this computer.
  struct Case {
    // A reference, so the entries above must outlive the table.
    const DeviceEntry& entry;
    bool saved;
    DeviceAction action;
    const char* label;
    const char* detail;
    bool pair_again;  // and "Remove"
  } cases[] = {
      {self, false, DeviceAction::open_host, "Open host", "desk", false},
      {self, true, DeviceAction::open_host, "Open host", "desk", false},
      {peer_auto, false, DeviceAction::auto_connect, "Connect", "beta  |  Auto-auth ready", false},
      {peer_auto, true, DeviceAction::auto_connect, "Connect", "beta  |  Auto-auth ready", true},
      {peer_plain, true, DeviceAction::connect_saved, "Connect", "gamma  |  Paired", true},
      {peer_plain, false, DeviceAction::pair_and_connect, "Pair & connect", "gamma", false},
      {saved_only, true, DeviceAction::connect_saved, "Connect", "zeta  |  Paired", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_device_action(c.entry, c.saved), c.action) << c.entry.name << c.saved;
    // The label is looked up from the expected action, not the chosen one, so a wrong choice does
    // not also fail here.
    EXPECT_EQ(action_label(c.action), c.label);
    EXPECT_EQ(device_detail(c.entry, c.saved), c.detail) << c.entry.name << c.saved;
    EXPECT_EQ(offers_pair_again(c.entry, c.saved), c.pair_again) << c.entry.name << c.saved;
  }
}

TEST(DeviceEntries, ConnectedLineShowsDetailOrAddressAndTheClockTime) {
  // The clock time is taken as written in the timestamp: +01:00 and -05:00 shift nothing, so the
  // result does not depend on the time zone of the test machine.
  EXPECT_EQ(connected_line({"100.64.0.7", "2026-12-16T14:03:59+01:00", "Quest 3S"}),
            "Quest 3S  -  since 14:03:59");
  // With an empty detail the address takes its place.
  EXPECT_EQ(connected_line({"100.64.0.7", "2026-12-16T09:00:01-05:00", ""}),
            "100.64.0.7  -  since 09:00:01");
}

TEST(DeviceEntries, TextsOfTheWarningAndThePrompt) {
  const std::string missing =
      "Tailscale is not installed or not running on this computer, so only this computer and "
      "your saved computers are shown. You can still add a computer by its address with \"+ Add "
      "device\".";
  // Three differently worded reasons collapse into the same advice, while a reason of another kind
  // is appended to its own warning so the cause stays visible.
  struct Case {
    const char* reason;
    std::string warning;
  } cases[] = {
      {"Tailscale could not be started: Could not start tailscale: No such file or directory",
       missing},
      {"Tailscale exited with status 1: failed to connect to local tailscaled; it doesn't appear "
       "to be running",
       missing},
      {"Tailscale is not running", missing},
      {"Tailscale returned output that is not JSON",
       "Could not read your Tailscale device list, so only this computer is shown. Tailscale "
       "returned output that is not JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery_warning(c.reason), c.warning) << c.reason;
  // True on every system: no "Windows" promise on Linux.
  EXPECT_EQ(pairing_prompt("Office"),
            "Enter the pairing key shown on Office.\n\nThis is needed once. It is kept encrypted "
            "for this user account.");
}

TEST(ManualDevice, ReadsTheInputAsTheStoreExpectsIt) {
  // Blanks and both trailing dots go. The host keeps its letter case, while the id is lowercased,
  // so differently typed spellings of an address give one id. 65535 is the highest port accepted.
  const auto device = read_manual_device("  Office  ", " Office.Example.TS.net.. ", " 65535 ", "k");
  EXPECT_EQ(device.name, "Office");
  EXPECT_EQ(device.host, "Office.Example.TS.net");
  EXPECT_EQ(device.id, "office.example.ts.net");
  EXPECT_EQ(device.port, 65535);
  EXPECT_EQ(device.key, "k");
  // A leading plus sign is accepted as part of a whole number.
  EXPECT_EQ(read_manual_device("a", "b", "+45831", "").port, 45831);
  EXPECT_EQ(read_manual_device("a", "b", "1", "").port, 1);

  // "..." counts as a missing address because nothing is left once trailing dots are stripped. The
  // twenty-digit port exceeds even 64 bits and must still give the range message with its digits
  // intact, not the "whole number" one. Messages quote the port trimmed, as " 70000 " shows.
  struct Case {
    const char *name, *host, *port, *message;
  } refused[] = {
      {"", "host", "45830", "Computer name and address are required"},
      {"name", "  ", "45830", "Computer name and address are required"},
      {"name", "...", "45830", "Computer name and address are required"},
      {"name", "host", "abc", "Port must be a whole number, not \"abc\""},
      {"name", "host", "45 830", "Port must be a whole number, not \"45 830\""},
      {"name", "host", "4.5", "Port must be a whole number, not \"4.5\""},
      {"name", "host", "", "Port must be a whole number, not \"\""},
      {"name", "host", "99999999999999999999",
       "Port must be between 1 and 65535, not 99999999999999999999"},
      // Refused, not saved as 65535 without a word.
      {"name", "host", " 70000 ", "Port must be between 1 and 65535, not 70000"},
      {"name", "host", "0", "Port must be between 1 and 65535, not 0"},
      {"name", "host", "-5", "Port must be between 1 and 65535, not -5"},
  };
  for (const auto& c : refused) {
    try {
      read_manual_device(c.name, c.host, c.port, "KEY");
      // Reached only if nothing was thrown. It records a failure without stopping, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted " << c.name << "/" << c.host << "/" << c.port;
    } catch (const std::invalid_argument& error) {
      // Wrapped in a string so that the texts are compared; two char pointers would be compared by
      // address.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(TrayText, StatusLineAndTooltipCutTo127Characters) {
  EXPECT_EQ(tray_status_line("Listening — 10.0.0.2:45830", 2),
            "Listening — 10.0.0.2:45830 | 2 connected");
  EXPECT_EQ(clients_text(0), "0 connected");
  EXPECT_EQ(tray_tooltip("Stopped"), "Tarvok Quest Remote - Stopped");
  // 22 characters of prefix, then a status of 200 characters in which the dash
  // is one character of three bytes.
  const std::string status = "Error — " + std::string(192, 'x');
  const std::string tip = tray_tooltip(status);
  // The prefix of 22 and "Error — " with 8 characters make 30, leaving 97 of the 192 x. The result
  // is 129 bytes long; a cut by bytes would keep only 95 x and fail here.
  EXPECT_EQ(tip, "Tarvok Quest Remote - Error — " + std::string(127 - 30, 'x'));
  // One past the limit: 22 + 106 = 128, so a single y is dropped. The text is ASCII, so size() in
  // bytes equals the character count.
  EXPECT_EQ(tray_tooltip(std::string(106, 'y')).size(), 127u);
}

}  // namespace
}  // namespace tqr::ui
