#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/device_store.h"

namespace tqr::app {
class HostConfig;
}

// "--connect ADDRESS[:PORT]": one viewer window straight from the command line.
namespace tqr::ui {

// The address of "--connect" read like the "Add computer" input: trimmed,
// trailing dots dropped, the port after the last colon (an IPv6 address goes in
// brackets to carry a port: "[fd7a::1]:45830"; without brackets it has none).
struct ConnectTarget {
  std::string host;
  long long port = peers::DEFAULT_PORT;
  bool port_given = false;
};
// Throws std::invalid_argument with the message for the user.
ConnectTarget read_connect_address(std::string_view address);

// The saved device at `target`: the same address, ignoring case, and the same
// port when one was given.
std::optional<peers::DeviceProfile> saved_device_at(const std::vector<peers::DeviceProfile>& saved,
                                                    const ConnectTarget& target);

// Runs one viewer window for `address` on the calling thread until it closes.
// A device saved under that address opens as stored; otherwise it is paired
// with TARVOK_QUEST_PAIRING_KEY or the key the user types, and saved. Returns
// the exit status (1 without a display or when no window opened).
int run_viewer_gui(app::HostConfig& config, const std::string& address);

}  // namespace tqr::ui
