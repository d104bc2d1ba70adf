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
#include "viewer/session_state.h"
#include "viewer/wait_schedule.h"

namespace tqr::platform {
class SystemClipboard;
}

// The viewer's side of one remote computer: a supervisor thread "TQRViewer"
// that runs one connection run (connection_run.h) after another, waiting
// between them on the schedule (wait_schedule.h). The session keeps only what
// outlives a run: the files still to send, the clipboard memory, the report of
// the last disconnect, the H.264 fall-back and the attempt count.
//
// How a window uses it:
// - Construct it with the device profile, the pairing key (any form; empty in
//   Tailscale mode) and three callbacks; set the latency callback; call start().
// - Call send_event() for pointer, button, wheel, key and text input (at most
//   one pointer movement per 1/30 s), send_file() for chosen or dropped files
//   (it throws for a file it refuses; show that message), stop() when the
//   window closes, then destroy the session.
// - Callbacks arrive on the session's threads, never on the window's: states
//   from the supervisor "TQRViewer" and, about files and the clipboard, from
//   the run's "TQRViewerInput" and "TQRViewerPeriodic"; frames as frame.h
//   says; the fingerprint and latency callbacks from the supervisor. Each must
//   only hand its value over to the window's thread (post it) and return; none
//   may wait for the window's thread, call stop() and then wait, or destroy
//   the session.
// - SessionState::Kind::rejected and closed are final; a fingerprint callback
//   asks the window to save the pin in the device store.
namespace tqr::viewer {

class RemoteClientSession {
 public:
  using FingerprintCallback = std::function<void(const std::string&)>;
  using LatencyCallback = std::function<void(double milliseconds)>;

  RemoteClientSession(peers::DeviceProfile profile, std::string_view pairing_key,
                      StateCallback state_callback, FrameCallback frame_callback,
                      FingerprintCallback fingerprint_callback);
  // Stops and waits (a few seconds at most) until every thread of the session
  // has ended, so no callback arrives after it returns.
  ~RemoteClientSession();
  RemoteClientSession(const RemoteClientSession&) = delete;
  RemoteClientSession& operator=(const RemoteClientSession&) = delete;

  void set_latency_callback(LatencyCallback callback);

  // Starts the supervisor unless it runs. Never blocks.
  void start();
  // Ends the session: the current run stops (a blocked read ends at once),
  // the wait between runs ends, and the files still to send are dropped.
  // Never waits.
  void stop();
  // Queues one input event for the current run without waiting; dropped
  // between runs (input never crosses into the next run), when the queue is
  // full (logged unless it is a pointer movement) or when its JSON is longer
  // than MAX_CONTROL_PAYLOAD.
  void send_event(protocol::InputEvent event);
  // Checks and queues a file for the host; it waits for the next run when
  // none is connected. Throws std::runtime_error ("select a regular file",
  // "file exceeds the 2 GiB safety limit", "transfer queue is full") or the
  // file system's error for a missing file.
  void send_file(const std::filesystem::path& path);

  // One connection run on the calling thread; false when not worth
  // reconnecting (a rejection). start() runs these on the supervisor thread;
  // a test may run one directly (without start()), and stop() ends it.
  bool run_once();

  // Waits until the supervisor and every thread of its runs have ended.
  bool wait_stopped(std::chrono::milliseconds timeout);

  // Snapshots for the window and for tests.
  peers::DeviceProfile profile() const;
  nlohmann::ordered_json hello() const;
  std::optional<nlohmann::ordered_json> previous_disconnect() const;
  bool h264_failed() const;
  int attempt() const;
  // Input items waiting in the current run's queue (0 between runs), and files
  // not yet delivered.
  std::size_t queued_items() const;
  std::size_t queued_files() const;

  // Test hooks. Every duration of the session (time-outs, waits, intervals)
  // multiplied by `factor`; set before start().
  void scale_time_for_tests(double factor);
  // Asks for JPEG only from the next run on, as a viewer does after its
  // decoder failed (one that decodes in its own process always has a decoder).
  void offer_jpeg_only_for_tests();
  // The clipboard this session reads and writes instead of the system's own.
  void use_clipboard_for_tests(std::shared_ptr<platform::SystemClipboard> clipboard);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tqr::viewer
