#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/access_record.h"
#include "peers/tailscale.h"
#include "protocol/handshake.h"

namespace tqr::host {

// What the host announces about the machine: its addresses, name, screen and
// video codecs, and who a peer is on the tailnet. Gathered in one place so the
// handshake reads as it is written.
struct HostEnvironment {
  std::function<std::vector<std::string>()> local_addresses;
  std::function<std::string()> host_name;
  // The screen as last read: at most a second old, so calling these for every
  // incoming connection costs the display server nothing. May block for the
  // first read: call them on a worker thread.
  std::function<std::pair<int, int>()> desktop_size;
  std::function<std::vector<protocol::MonitorEntry>()> monitors;
  // May block for the first encoder probe: call it on a worker thread.
  std::function<bool()> h264_available;
  // The Tailscale identity of a peer address running one of the systems
  // (peers::tailscale_peer_identity). Blocks for seconds: a worker thread.
  std::function<std::optional<peers::IdentityRecord>(const std::string& address,
                                                     const std::set<std::string>& allowed_os)>
      tailscale_identity;
};

HostEnvironment default_host_environment();

}  // namespace tqr::host
