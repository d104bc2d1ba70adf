#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/access_record.h"
#include "peers/device_store.h"
#include "peers/tailscale.h"

// What the "Devices" page shows, decided without widgets: which computers are
// listed and in what order, which of them a search keeps, what each row says
// and which button it offers, and how the "Add computer" input is read.
namespace tqr::ui {

// One card of the list: this computer, a tailnet peer, or a saved device
// Tailscale did not report.
struct DeviceEntry {
  std::string id;
  std::string name;
  std::string host;
  bool online = false;
  bool self = false;
  bool auto_auth = false;
  std::string stable_id;
  int port = peers::DEFAULT_PORT;

  bool operator==(const DeviceEntry&) const = default;
};

DeviceEntry entry_from_record(const peers::DeviceRecord& record);

// This computer (its port set to `own_port`), the peers in their order, then
// every saved device whose lower-cased id is neither this computer's nor a peer's.
std::vector<DeviceEntry> gather_device_entries(const peers::DeviceRecord& own, int own_port,
                                               const std::vector<peers::DeviceRecord>& peers,
                                               const std::vector<peers::DeviceProfile>& saved);

// Whether `entry` stays visible for the search text: blanks around it are
// ignored, and it matches the name or the address regardless of case.
bool entry_matches(const DeviceEntry& entry, std::string_view search);

// What a row's button does, in the order the choice is made.
enum class DeviceAction {
  open_host,         // this computer: secondary "Open host"
  auto_connect,      // Tailscale auto-authentication: "Connect"
  connect_saved,     // a saved device: "Connect" with the saved profile
  pair_and_connect,  // "Pair & connect"
};
DeviceAction choose_device_action(const DeviceEntry& entry, bool saved);
std::string action_label(DeviceAction action);
// Whether a row offers "Pair again" and "Remove" beside its button: every saved
// device but this computer, so a wrong key, a rotated host key or a changed
// certificate never leaves a row that fails for ever.
bool offers_pair_again(const DeviceEntry& entry, bool saved);

// The second line of a row: the address, then "  |  Auto-auth ready" or
// "  |  Paired" (never for this computer).
std::string device_detail(const DeviceEntry& entry, bool saved);

// One line under "CONNECTED TO THIS COMPUTER NOW": the detail (or the address)
// and "  -  since HH:MM:SS" from the connection stamp.
std::string connected_line(const app::AccessSession& session);

// The warning box text for a failed Tailscale device listing: in plain words
// when Tailscale is missing or not running, else with the reason.
std::string discovery_warning(std::string_view reason);

// The message of the pairing prompt for the computer called `name`.
std::string pairing_prompt(std::string_view name);

// The "Add computer" input read as the store expects it.
struct ManualDevice {
  std::string id;
  std::string name;
  std::string host;
  long long port = peers::DEFAULT_PORT;
  std::string key;
};
// Trims the name and the address (and the address's trailing dots), reads the
// port as a whole number from 1 to 65535. Throws std::invalid_argument with the message shown
// to the user.
ManualDevice read_manual_device(std::string_view name, std::string_view host, std::string_view port,
                                std::string_view key);

}  // namespace tqr::ui
