#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqr::app {

// The remote end of a connection.
struct Peer {
  std::string address;  // IP address text
  unsigned short port = 0;
};

// One live connection as the access record shows it.
struct AccessSession {
  std::string address;
  std::string since;  // timestamp of its "connected" line
  std::string detail;

  bool operator==(const AccessSession&) const = default;
};

// Appends one line "timestamp TAB event TAB address TAB detail" to "access.log"
// in `config_dir`. Control characters in any field become blanks, so a value a
// client chose (a device name) can never add or split a line. Never throws: a
// failure to write is logged at DEBUG.
void record_access(const std::filesystem::path& config_dir, std::string_view event,
                   const std::optional<Peer>& peer, std::string_view detail = {});

// Who is connected now, derived from the last `limit` lines (only the end of
// the file is read); oldest first. One record per address, with the time and
// detail of its latest "connected" line; it stays while that address has more
// "connected" than "disconnected" lines, so a headset that reconnects before
// its old connection has ended is still listed.
std::vector<AccessSession> active_sessions(const std::filesystem::path& config_dir,
                                           std::size_t limit = 200);

// "2024-03-05T14:07:09+01:00" for the current local time.
std::string access_timestamp();

}  // namespace tqr::app
