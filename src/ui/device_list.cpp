/*
 * Plain functions that turn look-up records and saved profiles into rows, row text and button
 * choices, and read the typed-in computer; none keeps state between calls. The path starts at
 * gather_device_entries, after which the page filters the entries with entry_matches and asks
 * choose_device_action and device_detail what each row offers and says. The `saved` flag comes
 * from the caller, since an entry does not carry it.
 */
#include "ui/device_list.h"

#include <charconv>
#include <set>
#include <stdexcept>

#include "app/text.h"

namespace tqr::ui {

// The port is not copied, so it stays at its default; gather_device_entries replaces it only for
// this computer.
DeviceEntry entry_from_record(const peers::DeviceRecord& record) {
  DeviceEntry entry;
  entry.id = record.id;
  entry.name = record.name;
  entry.host = record.host;
  entry.online = record.online;
  entry.self = record.self;
  entry.auto_auth = record.auto_auth;
  entry.stable_id = record.stable_id;
  return entry;
}

std::vector<DeviceEntry> gather_device_entries(const peers::DeviceRecord& own, int own_port,
                                               const std::vector<peers::DeviceRecord>& peers,
                                               const std::vector<peers::DeviceProfile>& saved) {
  // `listed` holds lower-cased ids, so a saved "PC-One" is skipped when the look-up reported
  // "pc-one". Only saved devices are checked against it.
  std::vector<DeviceEntry> entries;
  std::set<std::string> listed;
  entries.push_back(entry_from_record(own));
  entries.back().port = own_port;
  listed.insert(app::lower_case(own.id));
  for (const auto& peer : peers) {
    entries.push_back(entry_from_record(peer));
    listed.insert(app::lower_case(peer.id));
  }
  for (const auto& profile : saved) {
    if (listed.count(app::lower_case(profile.id))) continue;
    // No record exists for this device, so online, self and auto_auth stay false and it shows as
    // offline.
    DeviceEntry entry;
    entry.id = profile.id;
    entry.name = profile.name;
    entry.host = profile.host;
    entry.port = profile.port;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool entry_matches(const DeviceEntry& entry, std::string_view search) {
  const auto query = app::lower_case(app::trim_whitespace(search));
  // A search of blanks alone keeps every row.
  if (query.empty()) return true;
  return app::lower_case(entry.name).find(query) != std::string::npos ||
         app::lower_case(entry.host).find(query) != std::string::npos;
}

DeviceAction choose_device_action(const DeviceEntry& entry, bool saved) {
  // The order matters: this computer never connects to itself, even if saved, and
  // auto-authentication wins over a saved profile.
  if (entry.self) return DeviceAction::open_host;
  if (entry.auto_auth) return DeviceAction::auto_connect;
  if (saved) return DeviceAction::connect_saved;
  return DeviceAction::pair_and_connect;
}

std::string action_label(DeviceAction action) {
  switch (action) {
    case DeviceAction::open_host:
      return "Open host";
    case DeviceAction::auto_connect:
    case DeviceAction::connect_saved:
      return "Connect";
    case DeviceAction::pair_and_connect:
      return "Pair & connect";
  }
  return {};
}

std::string device_detail(const DeviceEntry& entry, bool saved) {
  std::string detail = entry.host;
  if (entry.self) return detail;
  if (entry.auto_auth)
    detail += "  |  Auto-auth ready";
  else if (saved)
    detail += "  |  Paired";
  return detail;
}

std::string connected_line(const app::AccessSession& session) {
  // A stamp of "2024-01-01T12:34:56" gives "12:34:56". The length test keeps substr from throwing
  // on a shorter stamp, which leaves the time empty.
  const std::string& who = session.detail.empty() ? session.address : session.detail;
  // Characters 12 to 19 of the ISO 8601 stamp: its clock time.
  const std::string clock = session.since.size() > 11 ? session.since.substr(11, 8) : std::string();
  return who + "  -  since " + clock;
}

std::string discovery_warning(std::string_view reason) {
  // The CLI missing, or its service not answering: a person wants to know what
  // to do, not the system's error text.
  const std::string lower = app::lower_case(reason);
  if (lower.find("could not be started") != std::string::npos ||
      lower.find("not running") != std::string::npos ||
      lower.find("tailscaled") != std::string::npos) {
    return "Tailscale is not installed or not running on this computer, so only this computer and "
           "your saved computers are shown. You can still add a computer by its address with "
           "\"+ Add device\".";
  }
  return "Could not read your Tailscale device list, so only this computer is shown. " +
         std::string(reason);
}

std::string pairing_prompt(std::string_view name) {
  return "Enter the pairing key shown on " + std::string(name) +
         ".\n\nThis is needed once. It is kept encrypted for this user account.";
}

bool offers_pair_again(const DeviceEntry& entry, bool saved) {
  return saved && !entry.self;
}

ManualDevice read_manual_device(std::string_view name, std::string_view host, std::string_view port,
                                std::string_view key) {
  ManualDevice device;
  device.name = app::trim_whitespace(name);
  device.host = app::trim_whitespace(host);
  while (!device.host.empty() && device.host.back() == '.') device.host.pop_back();
  // Tested after trimming, so an address of only dots or blanks is refused too.
  if (device.name.empty() || device.host.empty())
    throw std::invalid_argument("Computer name and address are required");
  const auto digits = app::trim_whitespace(port);
  const char* first = digits.data();
  const char* last = first + digits.size();
  // std::from_chars does not accept a leading plus, so "+5000" is read from the 5.
  if (first != last && *first == '+') ++first;
  // "12ab" stops at the a, so `end` differs from `last` and the whole-number message results.
  // Twenty nines overflow: all digits are consumed but device.port keeps its default, so the range
  // check must look at `error` as well as the value.
  const auto [end, error] = std::from_chars(first, last, device.port);
  if (digits.empty() || error == std::errc::invalid_argument || end != last)
    throw std::invalid_argument("Port must be a whole number, not \"" + digits + "\"");
  // Refused rather than clamped: a port of 70000 saved as 65535 would reach
  // some other computer's service, or none, without a word.
  if (error == std::errc::result_out_of_range || device.port < 1 || device.port > 65535)
    throw std::invalid_argument("Port must be between 1 and 65535, not " + digits);
  // The id follows the trimmed address, so "PC.local." and "pc.local" give the same one.
  device.id = app::lower_case(device.host);
  device.key = std::string(key);
  return device;
}

}  // namespace tqr::ui
