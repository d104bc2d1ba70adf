#include "support/fake_tailscale.h"

#include <sstream>

namespace tqr::test {

FakeTailscale::FakeTailscale()
    : dir_("tqr-fake-tailscale"),
      exe_("TARVOK_TAILSCALE_EXE", TQR_SOURCE_DIR "/tests/support/fake_tailscale.sh"),
      folder_("TARVOK_FAKE_TAILSCALE_DIR", dir_.path().c_str()) {}

void FakeTailscale::set_status(const nlohmann::ordered_json& answer) {
  set_raw("status", answer.dump());
}

void FakeTailscale::set_whois(const std::string& ip, const nlohmann::ordered_json& answer) {
  set_raw("whois-" + ip, answer.dump());
}

void FakeTailscale::set_raw(const std::string& key, const std::string& output) {
  clear(key);
  write_file(dir_ / (key + ".out"), output);
}

void FakeTailscale::set_failure(const std::string& key, int status,
                                const std::string& error_output) {
  clear(key);
  write_file(dir_ / (key + ".exit"), std::to_string(status));
  if (!error_output.empty()) write_file(dir_ / (key + ".err"), error_output);
}

void FakeTailscale::set_delay(const std::string& key, int seconds) {
  write_file(dir_ / (key + ".sleep"), std::to_string(seconds));
}

void FakeTailscale::clear(const std::string& key) {
  for (const char* suffix : {".out", ".exit", ".err", ".sleep"}) {
    std::filesystem::remove(dir_ / (key + suffix));
  }
}

std::vector<std::string> FakeTailscale::calls() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(dir_ / "calls.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

nlohmann::ordered_json status_answer(const nlohmann::ordered_json& peers) {
  return {
      {"Version", "1.70.0"},
      {"BackendState", "Running"},
      {"Self",
       {{"ID", "nSELF"},
        {"UserID", 12345},
        {"HostName", "Desk"},
        {"DNSName", "desk.example.ts.net."},
        {"OS", "windows"},
        {"TailscaleIPs", {"100.64.0.1", "fd7a:115c:a1e0::1"}},
        {"Online", true}}},
      {"Peer", peers},
  };
}

nlohmann::ordered_json whois_answer(const std::string& ip) {
  return {
      {"Node",
       {{"ID", 987},
        {"StableID", "nPEER"},
        {"Name", "laptop.example.ts.net."},
        {"User", 12345},
        {"Addresses", {ip + "/32", "fd7a:115c:a1e0::2/128"}},
        {"ComputedName", "laptop"},
        {"Hostinfo", {{"OS", "windows"}, {"Hostname", "Laptop"}}},
        {"Online", true}}},
      {"UserProfile",
       {{"ID", 12345}, {"LoginName", "owner@example.com"}, {"DisplayName", "Owner"}}},
  };
}

}  // namespace tqr::test
