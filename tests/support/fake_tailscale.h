#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tqr::test {

// Points TARVOK_TAILSCALE_EXE at tests/support/fake_tailscale.sh, a stand-in for
// the Tailscale CLI, and holds its canned answers for the life of the object.
class FakeTailscale {
 public:
  FakeTailscale();

  // The answer to "status --json" / "whois --json <ip>" as JSON.
  void set_status(const nlohmann::ordered_json& answer);
  void set_whois(const std::string& ip, const nlohmann::ordered_json& answer);
  // Any text as the answer (not JSON, say).
  void set_raw(const std::string& key, const std::string& output);
  // The question fails with `status`, printing `error_output` on stderr.
  void set_failure(const std::string& key, int status, const std::string& error_output = {});
  // The question is answered only after `seconds`.
  void set_delay(const std::string& key, int seconds);
  void clear(const std::string& key);

  // The argument lists of every invocation so far, in order.
  std::vector<std::string> calls() const;

  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv exe_;
  ScopedEnv folder_;
};

// A realistic status answer: our own node (user 12345, stable ID "nSELF",
// desk.example.ts.net, 100.64.0.1) running and online, with the given peers.
nlohmann::ordered_json status_answer(
    const nlohmann::ordered_json& peers = nlohmann::ordered_json::object());

// A whois answer for a Windows peer of user 12345 at `ip`, online.
nlohmann::ordered_json whois_answer(const std::string& ip);

}  // namespace tqr::test
