/*
 * Gathers a session's callback reports in lists under one mutex, so a test thread can read or wait
 * on what other threads deliver. The callback makers return lambdas that append to those lists,
 * and the getters hand back copies taken under the lock. The waiting methods re-run a condition
 * over those copies until it holds or time runs out. The lambdas hold a bare pointer to the probe,
 * so it must outlive every session given them. Nothing is ever cleared, so results cover all runs
 * since the probe was made.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "viewer/remote_client_session.h"

namespace tqr::test {

// Collects what a session reports through its callbacks, from whichever thread,
// and lets a test wait for it.
class SessionProbe {
 public:
  viewer::StateCallback status() {
    return [this](const viewer::SessionState& state, const std::string& text) {
      std::lock_guard lock(mutex_);
      // The time is taken while the lock is held, so entries stand in time order.
      statuses_.push_back({std::chrono::steady_clock::now(), text, state});
      changed_.notify_all();
    };
  }
  viewer::FrameCallback frames() {
    return [this](std::shared_ptr<const viewer::ViewerFrame> frame,
                  std::shared_ptr<const nlohmann::ordered_json> hello) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      // Each frame overwrites the previous hello, whereas the frames themselves all stay alive in
      // the list.
      last_hello_ = std::move(hello);
      changed_.notify_all();
    };
  }
  viewer::RemoteClientSession::FingerprintCallback fingerprints() {
    return [this](const std::string& fingerprint) {
      std::lock_guard lock(mutex_);
      // No notification here: a wait on fingerprints notices the new entry at its next 20 ms
      // recheck.
      fingerprints_.push_back(fingerprint);
    };
  }
  viewer::RemoteClientSession::LatencyCallback latency() {
    return [this](double ms) {
      std::lock_guard lock(mutex_);
      latencies_.push_back(ms);
      changed_.notify_all();
    };
  }

  struct Status {
    std::chrono::steady_clock::time_point at;
    std::string text;
    viewer::SessionState state;
  };
  std::vector<Status> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.push_back(s.text);
    return out;
  }
  // The last state told, and whether one of `kind` was told at all.
  std::optional<viewer::SessionState> last_state() const {
    std::lock_guard lock(mutex_);
    if (statuses_.empty()) return std::nullopt;
    return statuses_.back().state;
  }
  // Matches any state told so far, not just the latest, so one from an earlier run satisfies it at
  // once.
  bool wait_for_state(viewer::SessionState::Kind kind,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait(
        [&] {
          for (const auto& s : statuses())
            if (s.state.kind == kind) return true;
          return false;
        },
        timeout);
  }
  std::vector<std::string> fingerprint_calls() const {
    std::lock_guard lock(mutex_);
    return fingerprints_;
  }
  std::vector<double> latencies() const {
    std::lock_guard lock(mutex_);
    return latencies_;
  }
  std::vector<std::shared_ptr<const viewer::ViewerFrame>> frame_list() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::shared_ptr<const nlohmann::ordered_json> last_hello() const {
    std::lock_guard lock(mutex_);
    return last_hello_;
  }

  // Waits until `done` holds over what has been collected.
  bool wait(const std::function<bool()>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Called without the lock, since conditions use getters that take this non-recursive mutex
      // themselves; holding it here would deadlock.
      if (done()) return true;
      std::unique_lock lock(mutex_);
      // The short limit covers a notification that lands between the check and this wait. With a
      // 50 ms timeout and no notifications, checks fall near 0, 20, 40 and 60 ms.
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // One last check, so a zero timeout still tests the condition once.
    return done();
  }
  bool wait_for_status(const std::string& prefix,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait(
        [&] {
          for (const auto& text : texts())
            if (text.rfind(prefix, 0) == 0) return true;
          return false;
        },
        timeout);
  }
  std::size_t count_status(const std::string& prefix) const {
    std::size_t n = 0;
    // A match at position 0 only: "File saved: " counts "File saved: a.txt" but not a text holding
    // it further in.
    for (const auto& text : texts())
      if (text.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Status> statuses_;
  std::vector<std::shared_ptr<const viewer::ViewerFrame>> frames_;
  std::shared_ptr<const nlohmann::ordered_json> last_hello_;
  std::vector<std::string> fingerprints_;
  std::vector<double> latencies_;
};

inline constexpr const char* TEST_KEY = "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY";

inline peers::DeviceProfile local_profile(std::uint16_t port, std::string fingerprint = {}) {
  peers::DeviceProfile profile;
  profile.id = "desk";
  profile.name = "Desk";
  profile.host = "127.0.0.1";
  profile.port = port;
  profile.fingerprint = std::move(fingerprint);
  return profile;
}

}  // namespace tqr::test
