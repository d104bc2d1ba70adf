#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "peers/device_store.h"
#include "protocol/input_event.h"
#include "viewer/frame.h"

namespace tqr::platform {
class SystemClipboard;
}

// The viewer's side of one remote computer: a supervisor thread that runs one
// connection run after another, and per run a sender, a clipboard watcher, a
// keepalive and a ping thread.
//
// How a window uses it:
// - Construct it with the device profile, the pairing key (any form; empty in
//   Tailscale mode) and three callbacks; set the latency callback; call start().
// - Call send_event() for pointer, button, wheel, key and text input (at most
//   one pointer movement per 1/30 s), send_file() for chosen or dropped files
//   (it throws for a file it refuses; show that message), stop() when the
//   window closes, then destroy the session.
// - Callbacks arrive on the session's threads, never on the window's: status
//   texts from the supervisor "TQRViewer" and, about an outgoing file, from the
//   sender "TQRViewerInput"; frames as frame.h says; the fingerprint and
//   latency callbacks from the supervisor. Each must only hand its value over
//   to the window's thread (post it) and return; none may wait for the window's
//   thread, call stop() and then wait, or destroy the session.
// - A status beginning "PAIRING_ERROR: " is final (the session gave up); a
//   fingerprint callback asks the window to save the pin in the device store.
namespace tqr::viewer {

inline constexpr double CONNECT_TIMEOUT_SECONDS = 8.0;
inline constexpr double HANDSHAKE_TIMEOUT_SECONDS = 15.0;
inline constexpr double READ_TIMEOUT_SECONDS = 20.0;
inline constexpr double RECONNECT_BASE_SECONDS = 2.0;
inline constexpr double RECONNECT_MAX_SECONDS = 30.0;
inline constexpr double RECONNECT_STABLE_SECONDS = 30.0;
inline constexpr double RECONNECT_FIRST_SECONDS = 0.3;
inline constexpr double PING_INTERVAL_SECONDS = 1.0;
inline constexpr double KEEPALIVE_SECONDS = 5.0;
inline constexpr double SENDER_WAIT_SECONDS = 0.1;
inline constexpr double SENDER_JOIN_SECONDS = 0.5;
inline constexpr std::size_t REPORT_DETAIL_CHARS = 240;

// The wait before reconnection attempt `attempt` (from 1): 2, 4, 8, 16, then 30 s.
double reconnect_delay_seconds(int attempt);

class RemoteClientSession {
 public:
  using StatusCallback = std::function<void(const std::string&)>;
  using FingerprintCallback = std::function<void(const std::string&)>;
  using LatencyCallback = std::function<void(double milliseconds)>;

  RemoteClientSession(peers::DeviceProfile profile, std::string_view pairing_key,
                      StatusCallback status_callback, FrameCallback frame_callback,
                      FingerprintCallback fingerprint_callback);
  // Stops and waits (a few seconds at most) until every thread of the session
  // has ended, so no callback arrives after it returns.
  ~RemoteClientSession();
  RemoteClientSession(const RemoteClientSession&) = delete;
  RemoteClientSession& operator=(const RemoteClientSession&) = delete;

  void set_latency_callback(LatencyCallback callback);

  // Starts the supervisor unless it runs. Never blocks.
  void start();
  // Ends the session: the current run's stop flag, a stop item for the sender,
  // and the connection shut down (a blocked read ends at once). Never waits.
  void stop();
  // Queues one input event without waiting; dropped between runs, when the
  // queue is full (logged unless it is a pointer movement) or when its JSON is
  // longer than MAX_CONTROL_PAYLOAD.
  void send_event(protocol::InputEvent event);
  // Checks and queues a file for the host. Throws std::runtime_error ("select a
  // regular file", "file exceeds the 2 GiB safety limit", "transfer queue is
  // full") or the file system's error for a missing file. Between runs it
  // queues nothing.
  void send_file(const std::filesystem::path& path);

  // One connection run on the calling thread, with a new generation and stop
  // flag; false when not worth reconnecting (a rejection). start() runs these
  // on the supervisor thread; a test may run one directly (without start()),
  // and stop() ends it.
  bool run_once();

  // Waits until the supervisor and every per-run thread have ended.
  bool wait_stopped(std::chrono::milliseconds timeout);

  // Snapshots for the window and for tests.
  peers::DeviceProfile profile() const;
  nlohmann::ordered_json hello() const;
  std::optional<nlohmann::ordered_json> previous_disconnect() const;
  bool h264_failed() const;
  int attempt() const;
  int generation() const;
  std::size_t queued_items() const;

  // Test hooks. Every duration of the session (time-outs, waits, intervals)
  // multiplied by `factor`; set before start().
  void scale_time_for_tests(double factor);
  // The clipboard this session reads and writes instead of the system's own.
  void use_clipboard_for_tests(std::shared_ptr<platform::SystemClipboard> clipboard);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tqr::viewer
