/*
 * Checks the throttle that blocks an address after repeated failed logins, and the mapping from
 * refusal reasons to public error codes. The times are computed from one start point and handed to
 * the calls, so minutes of blocking are tested without sleeping. A result of 0.0 means no block;
 * otherwise it is the block's remaining length in seconds.
 */
#include "host/auth_throttle.h"

#include <gtest/gtest.h>

namespace tqr::host {
namespace {

using Clock = AuthThrottle::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AuthThrottle, FiveFailuresInTheWindowBlockForAMinute) {
  AuthThrottle throttle;
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(throttle.record_failure("10.0.0.7", t0 + seconds(i)), 0.0);
  EXPECT_EQ(throttle.blocked_for("10.0.0.7", t0 + seconds(4)), 0.0);
  // The fifth failure, at 4 s, starts a 60-second block that ends at 64 s, so 30 s remain at 34 s
  // and nothing at 65 s.
  EXPECT_EQ(throttle.record_failure("10.0.0.7", t0 + seconds(4)), 60.0);
  EXPECT_DOUBLE_EQ(throttle.blocked_for("10.0.0.7", t0 + seconds(4)), 60.0);
  EXPECT_DOUBLE_EQ(throttle.blocked_for("10.0.0.7", t0 + seconds(34)), 30.0);
  EXPECT_EQ(throttle.blocked_for("10.0.0.7", t0 + seconds(65)), 0.0);
  EXPECT_EQ(throttle.blocked_for("10.0.0.8", t0 + seconds(4)), 0.0) << "other addresses are free";
}

TEST(AuthThrottle, BlockDoublesWithEveryFiveFailuresUpToAnHour) {
  // Failures one second apart all stay inside the 120-second window.
  AuthThrottle throttle;
  const auto t0 = Clock::now();
  // The length is 60 s, doubled once per further round of five: 25 failures give 60 * 2^4 = 960,
  // while 35 would give 3840 and are capped at 3600.
  const std::pair<int, double> expected[] = {{5, 60},   {10, 120},  {15, 240},  {20, 480},
                                             {25, 960}, {30, 1920}, {35, 3600}, {40, 3600}};
  int failures = 0;
  for (const auto& [count, block] : expected) {
    double last = 0;
    while (failures < count) last = throttle.record_failure("a", t0 + seconds(failures++));
    EXPECT_EQ(last, block) << count << " failures";
  }
  // Between multiples of five every attempt still re-blocks, at the current round's length.
  EXPECT_EQ(throttle.record_failure("a", t0 + seconds(failures)), 3600.0);
}

TEST(AuthThrottle, OldFailuresDropOutOfTheWindow) {
  AuthThrottle throttle;
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) throttle.record_failure("a", t0);
  EXPECT_EQ(throttle.record_failure("a", t0 + seconds(120)), 0.0) << "120 s old is outside";
  // At 120.999 s only the failure from 120 s is still inside the window, which makes this one the
  // second.
  EXPECT_EQ(throttle.record_failure("a", t0 + milliseconds(119999) + seconds(1)), 0.0);
}

TEST(AuthThrottle, SuccessClearsFailuresAndBlock) {
  AuthThrottle throttle;
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) throttle.record_failure("a", t0);
  ASSERT_GT(throttle.blocked_for("a", t0), 0.0);
  throttle.record_success("a");
  EXPECT_EQ(throttle.blocked_for("a", t0), 0.0);
  // Had even one earlier failure survived the success, the fourth one here would count as the
  // fifth and block.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(throttle.record_failure("a", t0), 0.0);
}

TEST(PublicAuthError, MapsReasonsToStableCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tailscale client platform rejected", "tailscale_platform_rejected"},
      {"Tailscale device identity rejected", "tailscale_identity_rejected"},
      {"authentication failed", "pairing_key_rejected"},
      {"  Protocol Mismatch  ", "protocol_mismatch"},
      {"unsupported authentication mode", "auth_mode_unsupported"},
      {"too many failed attempts; try again in 42 seconds", "authentication_rejected"},
      {"", "authentication_rejected"},
  };
  // The padded, capitalised row shows that outer spaces and letter case do not matter; unlisted
  // reasons get the general code.
  for (const auto& [reason, code] : cases)
    EXPECT_EQ(public_auth_error(reason).code, code) << reason;
  EXPECT_EQ(public_auth_error("authentication failed").message,
            "Pairing key is incorrect. Update PAIRING KEY, save, then reconnect.");
  EXPECT_EQ(public_auth_error("x").message,
            "Authentication was rejected. Verify Tailscale or enter the pairing key.");
}

}  // namespace
}  // namespace tqr::host
