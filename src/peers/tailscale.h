#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Every question this program asks Tailscale goes to its command-line program,
// run as a child process whose JSON answer is parsed here. Calls block their
// thread for up to TAILSCALE_TIMEOUT: the host runs them on worker threads, never
// on its event loop.
namespace tqr::peers {

inline constexpr std::chrono::seconds TAILSCALE_TIMEOUT{4};

// A verified Tailscale peer (the answer of tailscale_peer_identity).
struct IdentityRecord {
  std::string stable_id;
  std::string user_id;
  std::string login_name;
  std::string display_name;
  std::string hostname;
  std::string dns_name;
  std::string ip;
  std::string os;

  bool operator==(const IdentityRecord&) const = default;
};

// One computer of the tailnet (tailscale_devices). The fallback own record has
// `discovery_failed` set and no `stable_id` or `auto_auth`.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string host;
  std::string ip;
  bool online = false;
  std::string os;
  bool self = false;
  std::string stable_id;
  bool auto_auth = false;
  bool discovery_failed = false;

  bool operator==(const DeviceRecord&) const = default;
};

// The CLI could not be run or gave an unusable answer.
class TailscaleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reason of the last failed device listing, empty after a successful one.
// Written by tailscale_devices, read by the Devices page; safe from any thread.
class DiscoveryError {
 public:
  std::string get() const;
  // True when `text` differs from the reason held before.
  bool set(std::string text);

 private:
  mutable std::mutex mutex_;
  std::string text_;
};
extern DiscoveryError DISCOVERY_ERROR;

// The program to run, looked up anew at every call: TARVOK_TAILSCALE_EXE when it
// names an existing regular file, else "Tailscale\tailscale.exe" under the
// "ProgramFiles" folder when it exists, else the bare name "tailscale".
std::filesystem::path tailscale_exe();

// Runs the CLI with `args` and returns its top-level JSON object. Throws
// TailscaleError when it cannot be started, runs past TAILSCALE_TIMEOUT (it is
// then killed), exits with a non-zero status or answers with no JSON object.
nlohmann::ordered_json tailscale_json(const std::vector<std::string>& args);

// (own MagicDNS name, own Tailscale IPv4 addresses); ("", {}) when unavailable.
std::pair<std::string, std::vector<std::string>> tailscale_identity();

// (own record, Windows peers sorted online first then by name). On failure the
// own record is the fallback, the list is empty and DISCOVERY_ERROR holds the
// reason; the warning is logged when the reason differs from the last one (the
// page asks every 10 seconds, and a missing Tailscale stays missing).
std::pair<DeviceRecord, std::vector<DeviceRecord>> tailscale_devices();

// This computer as tailscale_devices reports it when Tailscale cannot be read:
// its host name, online, `discovery_failed` set. No CLI call.
DeviceRecord fallback_own_record();

// What Tailscale says of a peer: verified (with its identity), someone else
// (an address outside the tailnet, another user's device, another platform,
// offline), or nothing at all: the CLI failed or this computer's own node is
// not running (a time-out, the daemon restarting after sleep), which says
// nothing about the peer.
enum class PeerCheck { verified, someone_else, lookup_failed };
struct PeerVerdict {
  PeerCheck result = PeerCheck::lookup_failed;
  std::optional<IdentityRecord> identity;  // when verified
  std::string failure;                     // when the look-up failed: why
};
PeerVerdict check_tailscale_peer(std::string_view peer_ip,
                                 const std::set<std::string>& allowed_os = {"windows"});

// The identity of `peer_ip` when it is an online device of the same Tailscale user
// whose OS is in `allowed_os` (lower-case names) and which holds that address;
// absent when any rule fails or the CLI fails, never an error.
std::optional<IdentityRecord> tailscale_peer_identity(std::string_view peer_ip,
                                                      const std::set<std::string>& allowed_os = {
                                                          "windows"});

// How Tailscale carries traffic to `peer_ip`: "direct <ip:port>", "relay <region>",
// "no-path", "not-tailscale", or "unknown" when the CLI fails.
std::string tailscale_path(std::string_view peer_ip);

}  // namespace tqr::peers
