#include "peers/tailscale.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <system_error>

#include "app/text.h"
#include "peers/json_fields.h"
#include "platform/environment.h"
#include "platform/host_name.h"
#include "platform/process.h"

namespace tqr::peers {

using detail::flag_field;
using detail::Json;
using detail::object_field;
using detail::text_field;
using detail::texts_field;
using detail::without_trailing_dots;

DiscoveryError DISCOVERY_ERROR;

std::string DiscoveryError::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool DiscoveryError::set(std::string text) {
  std::lock_guard lock(mutex_);
  if (text_ == text) return false;
  text_ = std::move(text);
  return true;
}

namespace {

constexpr std::size_t DISCOVERY_ERROR_LIMIT = 200;
// How much of the CLI's error output goes into a failure's text.
constexpr std::size_t ERROR_OUTPUT_LIMIT = 300;

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string first_ipv4(const Json& node) {
  for (const auto& ip : texts_field(node, "TailscaleIPs")) {
    if (ip.find(':') == std::string::npos) return ip;
  }
  return {};
}

std::string first_non_empty(std::initializer_list<std::string_view> candidates) {
  for (const auto candidate : candidates) {
    if (!candidate.empty()) return std::string(candidate);
  }
  return {};
}

DeviceRecord device_record(const Json& node, bool own, const std::string& own_user_id) {
  DeviceRecord record;
  const std::string dns_name = without_trailing_dots(text_field(node, "DNSName"));
  const std::string ipv4 = first_ipv4(node);
  const std::string host_name = text_field(node, "HostName");
  record.name = first_non_empty({host_name, dns_name, ipv4, "Unknown device"});
  record.id = app::lower_case(first_non_empty({dns_name, ipv4, record.name}));
  record.host = !dns_name.empty() ? dns_name : ipv4;
  record.ip = ipv4;
  record.online = node.contains("Online") ? flag_field(node, "Online") : own;
  record.os = app::lower_case(text_field(node, "OS"));
  record.self = own;
  record.stable_id = text_field(node, "ID");
  record.auto_auth = !own && !own_user_id.empty() && text_field(node, "UserID") == own_user_id &&
                     record.os == "windows";
  return record;
}

// 100.64.0.0/10, the range Tailscale gives its nodes.
bool in_tailscale_range(const boost::asio::ip::address_v4& address) {
  return (address.to_uint() & 0xFFC00000u) == 0x64400000u;
}

Json status_answer() {
  return tailscale_json({"status", "--json"});
}

}  // namespace

DeviceRecord fallback_own_record() {
  const std::string host = platform::host_name();
  DeviceRecord record;
  record.id = app::lower_case(host);
  record.name = host;
  record.host = host;
  record.online = true;
  record.os = "windows";
  record.self = true;
  record.discovery_failed = true;
  return record;
}

std::filesystem::path tailscale_exe() {
  if (const auto configured = platform::environment_variable("TARVOK_TAILSCALE_EXE")) {
    const std::string text = trim(*configured);
    if (!text.empty()) {
      const auto path = app::path_from_utf8(text);
      std::error_code ec;
      if (std::filesystem::is_regular_file(path, ec)) return path;
    }
  }
  const std::string program_files =
      platform::environment_variable("ProgramFiles").value_or("C:\\Program Files");
  const auto installed = app::path_from_utf8(program_files) / "Tailscale" / "tailscale.exe";
  std::error_code ec;
  if (std::filesystem::exists(installed, ec)) return installed;
  return "tailscale";
}

nlohmann::ordered_json tailscale_json(const std::vector<std::string>& args) {
  const auto program = tailscale_exe();
  platform::ProcessOutput result;
  try {
    result = platform::run_captured(program, args, TAILSCALE_TIMEOUT);
  } catch (const platform::ProcessTimeout&) {
    throw TailscaleError(
        fmt::format("Tailscale did not answer within {} seconds", TAILSCALE_TIMEOUT.count()));
  } catch (const std::system_error& error) {
    throw TailscaleError(fmt::format("Tailscale could not be started: {}", error.what()));
  }
  if (result.exit_code != 0) {
    std::string detail = app::cut_code_points(trim(result.error), ERROR_OUTPUT_LIMIT);
    if (detail.empty()) detail = "no error output";
    throw TailscaleError(
        fmt::format("Tailscale exited with status {}: {}", result.exit_code, detail));
  }
  Json answer;
  try {
    answer = Json::parse(result.output);
  } catch (const nlohmann::json::exception&) {
    throw TailscaleError("Tailscale returned output that is not JSON");
  }
  if (!answer.is_object()) throw TailscaleError("Tailscale returned invalid JSON");
  return answer;
}

std::pair<std::string, std::vector<std::string>> tailscale_identity() {
  try {
    const Json status = status_answer();
    const Json& self = object_field(status, "Self");
    std::vector<std::string> addresses;
    for (auto& ip : texts_field(self, "TailscaleIPs")) {
      if (ip.find(':') == std::string::npos) addresses.push_back(std::move(ip));
    }
    return {without_trailing_dots(text_field(self, "DNSName")), std::move(addresses)};
  } catch (const std::exception&) {
    return {};
  }
}

std::pair<DeviceRecord, std::vector<DeviceRecord>> tailscale_devices() {
  try {
    const Json status = status_answer();
    const Json& self = object_field(status, "Self");
    const std::string own_user_id = text_field(self, "UserID");
    DeviceRecord own = device_record(self, true, own_user_id);

    struct Kept {
      DeviceRecord record;
      std::string sort_name;
    };
    std::vector<Kept> kept;
    for (const auto& node : object_field(status, "Peer")) {
      if (app::lower_case(text_field(node, "OS")) != "windows") continue;
      DeviceRecord record = device_record(node, false, own_user_id);
      if (record.host.empty()) continue;
      std::string sort_name = app::lower_case(record.name);
      kept.push_back({std::move(record), std::move(sort_name)});
    }
    // Online first, then by name regardless of case; ties keep the CLI's order.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      if (a.record.online != b.record.online) return a.record.online;
      return a.sort_name < b.sort_name;
    });
    std::vector<DeviceRecord> peers;
    peers.reserve(kept.size());
    for (auto& entry : kept) peers.push_back(std::move(entry.record));

    if (DISCOVERY_ERROR.set({})) spdlog::info("The Tailscale device list can be read again");
    return {std::move(own), std::move(peers)};
  } catch (const std::exception& error) {
    if (DISCOVERY_ERROR.set(app::cut_code_points(error.what(), DISCOVERY_ERROR_LIMIT)))
      spdlog::warn("Could not read the Tailscale device list: {}", error.what());
    return {fallback_own_record(), {}};
  }
}

PeerVerdict check_tailscale_peer(std::string_view peer_ip,
                                 const std::set<std::string>& allowed_os) {
  const auto someone_else = [] { return PeerVerdict{PeerCheck::someone_else, std::nullopt, {}}; };
  const auto failed = [](std::string why) {
    return PeerVerdict{PeerCheck::lookup_failed, std::nullopt, std::move(why)};
  };
  // 1. A Tailscale IPv4 address, once an IPv6 zone suffix is cut off; no CLI call otherwise.
  const std::string address_text(peer_ip.substr(0, peer_ip.find('%')));
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(address_text, ec);
  if (ec || !address.is_v4() || !in_tailscale_range(address.to_v4())) return someone_else();
  const std::string dotted = address.to_string();

  try {
    // 2. Our own node is up, online and known.
    const Json status = status_answer();
    if (text_field(status, "BackendState") != "Running") return failed("Tailscale is not running");
    const Json& self = object_field(status, "Self");
    if (!flag_field(self, "Online")) return failed("this computer is offline on Tailscale");
    const std::string own_user_id = text_field(self, "UserID");
    const std::string own_stable_id = text_field(self, "ID");
    if (own_user_id.empty() || own_stable_id.empty()) {
      return failed("Tailscale does not know this computer");
    }

    // 3. Who holds the address.
    const Json whois = tailscale_json({"whois", "--json", dotted});
    const Json& node = object_field(whois, "Node");
    const Json& host_info = object_field(node, "Hostinfo");

    // 4. A node, and not this computer.
    const std::string stable_id = text_field(node, "StableID");
    if (stable_id.empty() || stable_id == own_stable_id) return someone_else();
    // 5. The same Tailscale user owns both.
    const std::string user_id = text_field(node, "User");
    if (user_id != own_user_id) return someone_else();
    // 6. A platform the caller accepts.
    const std::string os = app::lower_case(text_field(host_info, "OS"));
    if (!allowed_os.contains(os)) return someone_else();
    // 7. Online.
    if (!flag_field(node, "Online")) return someone_else();
    // 8. The address is really one of the node's own.
    const bool holds_address =
        std::ranges::any_of(texts_field(node, "Addresses"), [&](const std::string& entry) {
          boost::system::error_code entry_ec;
          const auto held =
              boost::asio::ip::make_address(entry.substr(0, entry.find('/')), entry_ec);
          return !entry_ec && held == address;
        });
    if (!holds_address) return someone_else();

    // 9. The record.
    const Json& profile = object_field(whois, "UserProfile");
    IdentityRecord identity;
    identity.stable_id = stable_id;
    identity.user_id = user_id;
    identity.login_name = text_field(profile, "LoginName");
    identity.display_name = text_field(profile, "DisplayName");
    identity.hostname = text_field(host_info, "Hostname");
    if (identity.hostname.empty()) identity.hostname = text_field(node, "ComputedName");
    identity.dns_name = without_trailing_dots(text_field(node, "Name"));
    identity.ip = dotted;
    identity.os = os;
    return PeerVerdict{PeerCheck::verified, std::move(identity), {}};
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

std::optional<IdentityRecord> tailscale_peer_identity(std::string_view peer_ip,
                                                      const std::set<std::string>& allowed_os) {
  return check_tailscale_peer(peer_ip, allowed_os).identity;
}

std::string tailscale_path(std::string_view peer_ip) {
  try {
    const Json status = status_answer();
    for (const auto& node : object_field(status, "Peer")) {
      const auto ips = texts_field(node, "TailscaleIPs");
      if (std::find(ips.begin(), ips.end(), peer_ip) == ips.end()) continue;
      const std::string current = text_field(node, "CurAddr");
      if (!current.empty()) return "direct " + current;
      const std::string relay = text_field(node, "Relay");
      if (!relay.empty()) return "relay " + relay;
      return "no-path";
    }
    return "not-tailscale";
  } catch (const std::exception&) {
    return "unknown";
  }
}

}  // namespace tqr::peers
