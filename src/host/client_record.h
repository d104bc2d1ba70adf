#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "app/access_record.h"
#include "app/text.h"

namespace tqr::host {

class ClientConnection;
class FileSendTurns;

// Per-client stream counters, fed by the video tasks and read by the stats task
// (all on the loop thread).
struct StreamTotals {
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bytes = 0;
};

// One authenticated client as the host's registry holds it: what the control
// port lists and what files and device requests are sent to. How the work of a
// client is split: the ClientConnection (client_connection.h) is its TLS stream
// and write lock, the ClientSession (client_tasks.h) what its tasks share while
// they run, and this record what the rest of the host may look up. Loop thread.
struct ClientRecord {
  std::shared_ptr<ClientConnection> connection;
  StreamTotals totals;
  std::string device;
  app::Peer peer;
  std::string video_codec;
  std::set<std::string> features;
  // Files sent to this client take turns (file_transfer.h); made by the first one.
  std::shared_ptr<FileSendTurns> file_turns;
};

// Device names as the control port and the desktop application name a client:
// compared without regard to case.
inline bool same_device(const std::string& a, const std::string& b) {
  return app::casefold(a) == app::casefold(b);
}

}  // namespace tqr::host
