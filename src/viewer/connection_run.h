#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "peers/device_store.h"
#include "protocol/input_event.h"
#include "viewer/event_queue.h"
#include "viewer/frame.h"
#include "viewer/run_flag.h"
#include "viewer/session_state.h"

namespace tqr::desktop {
class Clipboard;
}

// One connection attempt, from the TCP connect to the end of its stream. It
// owns everything that lives only as long as the attempt: the connection, the
// stop flag, the queue of input for the sender, the sender's and the periodic
// loop's threads, the receiver. run() returns only once those threads are
// joined, so nothing of one run reaches the next; what outlives runs (files
// still to send, the clipboard memory, the disconnect report) belongs to the
// session and is lent here.
namespace tqr::viewer {

class OutgoingFiles;
class PeriodicLoop;
class TlsConnection;
struct ClipboardMemory;

inline constexpr double CONNECT_TIMEOUT_SECONDS = 8.0;
inline constexpr double HANDSHAKE_TIMEOUT_SECONDS = 15.0;
inline constexpr double READ_TIMEOUT_SECONDS = 20.0;
inline constexpr double PING_INTERVAL_SECONDS = 1.0;
inline constexpr double KEEPALIVE_SECONDS = 5.0;
inline constexpr double SENDER_WAIT_SECONDS = 0.1;

struct RunSettings {
  peers::DeviceProfile profile;
  std::string pairing_key;
  bool offer_h264 = false;
  std::optional<nlohmann::ordered_json> previous_disconnect;
  double time_scale = 1.0;  // every duration of the run multiplied by it (tests)
};

// The session's side, called on the run's threads.
struct RunHooks {
  std::function<void(SessionState::Kind, const std::string&)> state;
  FrameCallback frames;
  std::function<void(double)> latency;
  // Authentication succeeded: the merged hello record, and the fingerprint
  // when it is to be pinned now (empty otherwise).
  std::function<void(const nlohmann::ordered_json& hello, const std::string& new_pin)>
      authenticated;
  std::function<desktop::Clipboard&()> clipboard;
  std::function<std::filesystem::path()> incoming_folder;
};

struct RunOutcome {
  enum class Kind {
    ended,           // a connection error: worth another attempt on the schedule
    decoder_failed,  // the H.264 decoder failed: reconnect asking for JPEG
    rejected,        // not worth another attempt
  };
  Kind kind = Kind::ended;
  std::string text;                              // the rejection's, or the failure's detail
  std::optional<nlohmann::ordered_json> report;  // the next auth line's previous_disconnect
  double streamed_seconds = 0;                   // 0 unless the run reached the stream
  bool stopped_locally = false;
};

class ConnectionRun {
 public:
  ConnectionRun(RunSettings settings, RunHooks hooks, OutgoingFiles& files,
                ClipboardMemory& memory);
  // Stops and joins whatever of the run is still going.
  ~ConnectionRun();
  ConnectionRun(const ConnectionRun&) = delete;
  ConnectionRun& operator=(const ConnectionRun&) = delete;

  // The attempt, on the calling thread; returns once every thread of the run
  // has ended.
  RunOutcome run();

  // Any thread, any time: ends the run (a blocked read or write at once).
  // The run then reports itself stopped locally.
  void stop();

  // Any thread: input for this run's host, dropped when the run has ended or
  // its queue is full (logged unless it is a pointer movement).
  void send_event(protocol::InputEvent event);
  // Any thread: a file waits in the session's list. False when this run's
  // queue is full (the connection is not keeping up).
  bool file_waiting();
  // Input items waiting for the sender.
  std::size_t queued_items() const { return items_.size(); }

 private:
  std::chrono::milliseconds scaled(double seconds) const;
  void stream(const std::shared_ptr<const nlohmann::ordered_json>& hello,
              const std::string& host_label, bool h264_chosen, bool ping, int screen_width,
              int screen_height);
  void end_threads();
  void end_threads_without_join();

  const RunSettings settings_;
  const RunHooks hooks_;
  OutgoingFiles& files_;
  ClipboardMemory& memory_;
  RunFlag stop_;
  EventQueue items_;

  std::mutex mutex_;  // guards the three below
  bool stopped_locally_ = false;
  std::shared_ptr<TlsConnection> connection_;
  PeriodicLoop* periodic_ = nullptr;

  std::optional<std::string> sender_failure_kind_;  // the run's thread only
  std::atomic<bool> failed_{false};  // the receive loop or the sender met its end first
  std::thread sender_thread_;
  std::thread periodic_thread_;
};

}  // namespace tqr::viewer
