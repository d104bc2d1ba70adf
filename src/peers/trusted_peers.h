#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "peers/tailscale.h"

namespace tqr::peers {

// The audit record of every peer the host trusted through Tailscale,
// "trusted-tailscale-peers.json" in the configuration folder: stable ID to record,
// in insertion order. No decision reads it.
//
// Thread rule: used only from the host's event-loop thread.
class TrustedPeerStore {
 public:
  // Loads the registry from `root`.
  explicit TrustedPeerStore(std::filesystem::path root);

  // Re-reads the file. A missing file gives an empty registry; a damaged one is
  // logged and what was read before the fault is kept.
  void load();

  // Records `identity` (first_seen kept from an earlier record, last_seen now)
  // and rewrites the file; other records are written back exactly as loaded.
  // Throws when the file cannot be written.
  void remember(const IdentityRecord& identity);

  // The records as held, keyed by stable ID.
  const nlohmann::ordered_json& peers() const { return peers_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  nlohmann::ordered_json peers_ = nlohmann::ordered_json::object();
  bool read_in_part_ = false;
};

// A UTC time as YYYY-MM-DDTHH:MM:SS.ffffff+00:00, the fraction left out when zero.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace tqr::peers
