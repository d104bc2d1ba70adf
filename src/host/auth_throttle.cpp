/*
 * Counts recent authentication failures per address, derives a growing block time from them, and
 * turns internal rejection reasons into fixed texts for the client. Failures and block ends sit in
 * two maps under the same address: a failure updates the first and, from the limit on, the second,
 * while a success clears both. Nothing here refuses an attempt by itself; blocked_for just reports
 * the time left.
 */
#include "host/auth_throttle.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tqr::host {

namespace {

double seconds(AuthThrottle::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

double AuthThrottle::blocked_for(const std::string& address, Clock::time_point now) const {
  const auto found = blocked_until_.find(address);
  if (found == blocked_until_.end()) return 0.0;
  // A block that has run out gives a negative difference, which becomes 0, so an expired entry
  // counts as free.
  return std::max(0.0, seconds(found->second - now));
}

double AuthThrottle::record_failure(const std::string& address, Clock::time_point now) {
  auto& times = failures_[address];
  // Failures 120 seconds old or older drop out before counting, so the block length follows the
  // recent rate.
  std::erase_if(times,
                [&](Clock::time_point t) { return seconds(now - t) >= AUTH_FAILURE_WINDOW; });
  times.push_back(now);
  if (times.size() < static_cast<std::size_t>(AUTH_FAILURE_LIMIT)) return 0.0;
  // Integer division: 5 to 9 failures give round 1 and 60 s, 10 to 14 give round 2 and 120 s.
  // Round 7 would be 3840 s and is cut to 3600. Each failure from the fifth on starts the block
  // anew from its own time.
  const auto rounds = static_cast<int>(times.size()) / AUTH_FAILURE_LIMIT;
  const double duration =
      std::min(AUTH_BLOCK_MAX_SECONDS, AUTH_BLOCK_SECONDS * std::ldexp(1.0, rounds - 1));
  blocked_until_[address] =
      now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  return duration;
}

void AuthThrottle::record_success(const std::string& address) {
  failures_.erase(address);
  blocked_until_.erase(address);
}

PublicAuthError public_auth_error(std::string_view reason) {
  std::string text(reason);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // The needles are lower case, so the reason must be too. The unsigned char parameter keeps
  // negative char values away from tolower, where they are undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Entry {
    std::string_view needle;
    std::string_view code;
    std::string_view message;
  };
  static constexpr Entry TABLE[] = {
      {"tailscale client platform", "tailscale_platform_rejected",
       "This client platform is not approved for Tailscale auto-auth. Use Tarvok Remote on "
       "Android/Windows or enter this PC's pairing key."},
      {"tailscale device identity", "tailscale_identity_rejected",
       "Tailscale identity could not be verified. Confirm this device is online in Ondrel's "
       "tailnet, or enter this PC's pairing key and reconnect."},
      {"authentication failed", "pairing_key_rejected",
       "Pairing key is incorrect. Update PAIRING KEY, save, then reconnect."},
      {"protocol mismatch", "protocol_mismatch",
       "Client and host protocol versions do not match. Update both Tarvok Remote apps."},
      {"unsupported authentication mode", "auth_mode_unsupported",
       "This authentication mode is not supported. Update the Tarvok Remote client."},
  };
  // The first entry found anywhere in the reason wins, so the order matters if a reason contains
  // two needles.
  for (const auto& entry : TABLE) {
    if (text.find(entry.needle) != std::string::npos) {
      return {std::string(entry.code), std::string(entry.message)};
    }
  }
  return {"authentication_rejected",
          "Authentication was rejected. Verify Tailscale or enter the pairing key."};
}

}  // namespace tqr::host
