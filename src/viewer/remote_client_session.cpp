#include "viewer/remote_client_session.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/pairing_key.h"
#include "desktop/clipboard.h"
#include "platform/clipboard.h"
#include "platform/thread_name.h"
#include "protocol/file_transfer.h"
#include "protocol/outgoing_file.h"
#include "viewer/connection_run.h"
#include "viewer/outgoing_files.h"
#include "viewer/periodic.h"

namespace tqr::viewer {

using Json = nlohmann::ordered_json;

// What outlives connection runs. The supervisor thread (or a test calling
// run_once) is the only one that runs; other threads only stop, queue and look.
struct RemoteClientSession::State {
  State(peers::DeviceProfile p, std::string key, StateCallback state, FrameCallback frame,
        FingerprintCallback fingerprint)
      : profile(std::move(p)),
        pairing_key(std::move(key)),
        state_callback(std::move(state)),
        frame_callback(std::move(frame)),
        fingerprint_callback(std::move(fingerprint)) {}

  // Guards every member below that is not const or marked otherwise.
  mutable std::mutex mutex;
  std::condition_variable changed;  // closing, or the supervisor ended
  peers::DeviceProfile profile;
  const std::string pairing_key;
  const StateCallback state_callback;
  const FrameCallback frame_callback;
  const FingerprintCallback fingerprint_callback;
  LatencyCallback latency_callback;
  bool closing = false;
  std::shared_ptr<ConnectionRun> run;  // the current one
  Json hello = Json::object();
  std::optional<Json> previous_disconnect;
  bool h264_failed = false;
  bool jpeg_only = false;  // a test's choice
  WaitSchedule schedule;
  double time_scale = 1.0;
  std::thread supervisor;
  bool supervisor_running = false;

  OutgoingFiles files;  // its own lock
  // The runs' periodic loops use these one run at a time; the lock is for
  // swapping the clipboard (tests) while none runs.
  ClipboardMemory clipboard_memory;
  std::mutex clipboard_mutex;
  std::shared_ptr<platform::SystemClipboard> system_clipboard;
  // Declared after system_clipboard, so it is destroyed first; it is built on a reference to that
  // object.
  std::unique_ptr<desktop::Clipboard> clipboard;

  void tell(SessionState state, const std::string& text) const {
    if (state_callback) state_callback(state, text);
  }
  // Leaves the waiting fields at their defaults; supervise() fills them in itself and uses the
  // other overload.
  void tell(SessionState::Kind kind, const std::string& text) const {
    SessionState state;
    state.kind = kind;
    tell(state, text);
  }
  // Locks the mutex itself, so a caller must not hold it. With time_scale 0.1, 2.5 seconds become
  // llround(2.5 * 0.1 * 1000) = 250 ms.
  std::chrono::milliseconds duration(double seconds) const {
    std::lock_guard lock(mutex);
    return std::chrono::milliseconds(std::llround(seconds * time_scale * 1000.0));
  }
  // Created on first use and kept for later runs. The reference is used after the lock is
  // released, which is why the clipboard may be swapped only while no run is active.
  desktop::Clipboard& local_clipboard() {
    std::lock_guard lock(clipboard_mutex);
    if (!clipboard) {
      if (!system_clipboard) system_clipboard = platform::SystemClipboard::create();
      clipboard = std::make_unique<desktop::Clipboard>(*system_clipboard);
    }
    return *clipboard;
  }
};

namespace {

using State = RemoteClientSession::State;

// A new run, made and published under the lock: a stop() that came first
// finds it stopped already, one that comes later finds it to stop.
std::shared_ptr<ConnectionRun> begin_run(const std::shared_ptr<State>& state) {
  RunSettings settings;
  RunHooks hooks;
  State& s = *state;
  hooks.state = [state](SessionState::Kind kind, const std::string& text) {
    state->tell(kind, text);
  };
  hooks.frames = s.frame_callback;
  hooks.authenticated = [state](const Json& hello, const std::string& new_pin) {
    {
      std::lock_guard lock(state->mutex);
      state->previous_disconnect.reset();  // the host has it now
      state->hello = hello;
      if (!new_pin.empty()) state->profile.fingerprint = new_pin;
    }
    if (!new_pin.empty() && state->fingerprint_callback) state->fingerprint_callback(new_pin);
  };
  hooks.clipboard = [state]() -> desktop::Clipboard& { return state->local_clipboard(); };
  hooks.incoming_folder = [] { return protocol::incoming_files_dir(); };
  std::lock_guard lock(s.mutex);
  hooks.latency = s.latency_callback;
  settings.profile = s.profile;
  settings.pairing_key = s.pairing_key;
  // The decoder's library is loaded only when a stream needs it, so it is not
  // asked for here: where it cannot be loaded, the decoder fails as it starts
  // and the session goes on with JPEG, as for any decoder failure.
  settings.offer_h264 = !s.h264_failed && !s.jpeg_only;
  settings.previous_disconnect = s.previous_disconnect;
  settings.time_scale = s.time_scale;
  auto run = std::make_shared<ConnectionRun>(std::move(settings), std::move(hooks), s.files,
                                             s.clipboard_memory);
  if (s.closing) run->stop();
  s.run = run;
  return run;
}

// One run start to end; false when the session is to end (a rejection).
bool run_one(const std::shared_ptr<State>& state, RunOutcome& outcome) {
  State& s = *state;
  {
    const auto run = begin_run(state);
    // Blocks for the whole run without the mutex, which the hooks and stop() need meanwhile.
    outcome = run->run();
    std::lock_guard lock(s.mutex);
    // The local pointer still holds the run, so it is not destroyed here under the mutex. At the
    // end of the block the lock goes first and the run after it.
    s.run.reset();
    // A run without a report leaves an earlier undelivered one in place.
    if (outcome.report) s.previous_disconnect = outcome.report;
    if (outcome.kind == RunOutcome::Kind::decoder_failed) {
      s.h264_failed = true;
      // Must come before supervise() asks the schedule for the next wait: the switch to JPEG
      // starts counting afresh.
      s.schedule.restart();
    }
  }  // the run and its threads are gone before anything else happens
  switch (outcome.kind) {
    case RunOutcome::Kind::decoder_failed:
      s.tell(SessionState::Kind::connecting,
             "H.264 decoder unavailable. Reconnecting using JPEG...");
      return true;
    case RunOutcome::Kind::rejected: {
      SessionState rejected;
      rejected.kind = SessionState::Kind::rejected;
      s.tell(rejected, outcome.text);
      return false;
    }
    case RunOutcome::Kind::ended:
      return true;
  }
  return true;
}

void supervise(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.closing) break;
    }
    RunOutcome outcome;
    if (!run_one(state, outcome)) break;
    // Computed before the lock is taken, since duration() locks the same mutex. The threshold is
    // scaled like every other duration, so shortened test runs can still count as stable.
    const bool stable = outcome.streamed_seconds >=
                        std::chrono::duration<double>(s.duration(RECONNECT_STABLE_SECONDS)).count();
    std::unique_lock lock(s.mutex);
    if (s.closing) break;
    const WaitSchedule::Wait wait = s.schedule.after_run(stable);
    const std::string name = s.profile.name;
    // Released for the log, the callback and the second duration() call, then taken again for the
    // wait.
    lock.unlock();
    spdlog::info("Reconnecting to {}: attempt {}, waiting {:.0f}s", name, wait.attempt,
                 wait.seconds);
    SessionState waiting;
    waiting.kind = SessionState::Kind::waiting;
    waiting.wait_seconds = wait.seconds;
    waiting.attempt = wait.attempt;
    waiting.last_failure = outcome.text;
    s.tell(waiting, fmt::format("Connection lost. Reconnecting in {:.0f}s (attempt {})...",
                                wait.seconds, wait.attempt));
    const auto delay = s.duration(wait.seconds);
    lock.lock();
    // The condition is checked before sleeping, so a stop() that arrived while the lock was
    // released ends the wait at once.
    if (s.changed.wait_for(lock, delay, [&] { return s.closing; })) break;
  }
  // The loop ends either on closing or on a rejection. A rejection has already been told as the
  // final state, so "Disconnected" is reported only when the session was stopped.
  bool closing = false;
  {
    std::lock_guard lock(s.mutex);
    closing = s.closing;
  }
  if (closing) s.tell(SessionState::Kind::closed, "Disconnected");
  std::lock_guard lock(s.mutex);
  // Comes after the last callback, because wait_stopped() and start() take this flag to mean that
  // the thread has nothing left to do but return.
  s.supervisor_running = false;
  s.changed.notify_all();
}

}  // namespace

RemoteClientSession::RemoteClientSession(peers::DeviceProfile profile, std::string_view pairing_key,
                                         StateCallback state_callback, FrameCallback frame_callback,
                                         FingerprintCallback fingerprint_callback)
    : state_(std::make_shared<State>(std::move(profile), app::normalize_pairing_key(pairing_key),
                                     std::move(state_callback), std::move(frame_callback),
                                     std::move(fingerprint_callback))) {}

RemoteClientSession::~RemoteClientSession() {
  stop();
  // Must not happen on the supervisor thread, which would be waiting for its own end.
  if (!wait_stopped(std::chrono::seconds(10))) {
    spdlog::warn("Viewer session for {} left threads running", profile().name);
    // The thread holds the state it uses; it ends on its own.
    std::lock_guard lock(state_->mutex);
    // Destroying a std::thread that is still joinable terminates the program, so it is let go
    // first.
    if (state_->supervisor.joinable()) state_->supervisor.detach();
  }
}

// Takes effect with the next run, since begin_run() copies the callback; set it before start() to
// cover the first.
void RemoteClientSession::set_latency_callback(LatencyCallback callback) {
  std::lock_guard lock(state_->mutex);
  state_->latency_callback = std::move(callback);
}

void RemoteClientSession::start() {
  std::lock_guard lock(state_->mutex);
  // Also returns while a stopped supervisor is still finishing, and closing then stays set. To
  // restart after stop(), let wait_stopped() succeed first.
  if (state_->supervisor_running) return;
  // A supervisor that ended (stop() then start()) is joined before the next.
  if (state_->supervisor.joinable()) state_->supervisor.join();
  state_->closing = false;
  state_->supervisor_running = true;
  auto state = state_;
  state_->supervisor = std::thread([state] {
    platform::set_current_thread_name("TQRViewer");
    try {
      supervise(state);
    } catch (const std::exception& e) {
      spdlog::error("Viewer thread TQRViewer failed: {}", e.what());
      std::lock_guard lock(state->mutex);
      state->supervisor_running = false;
      state->changed.notify_all();
    }
  });
}

void RemoteClientSession::stop() {
  std::shared_ptr<ConnectionRun> run;
  {
    std::lock_guard lock(state_->mutex);
    // Set in the same locked step that copies the run: begin_run() either sees closing and stops
    // its new run, or has already published the run copied here.
    state_->closing = true;
    run = state_->run;
  }
  state_->changed.notify_all();
  state_->files.clear();
  if (run) run->stop();
}

void RemoteClientSession::send_event(protocol::InputEvent event) {
  std::shared_ptr<ConnectionRun> run;
  {
    std::lock_guard lock(state_->mutex);
    run = state_->run;
  }
  if (run) run->send_event(std::move(event));
}

void RemoteClientSession::send_file(const std::filesystem::path& path) {
  // Throws for an unsuitable file before anything is queued or told.
  const protocol::OutgoingFile file = protocol::resolve_outgoing_file(path);
  std::shared_ptr<ConnectionRun> run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return;  // stopped: nothing more goes anywhere
    run = state_->run;
  }
  // A run whose queue is full is not keeping up; the file is refused rather
  // than left behind everything else.
  if (run && run->queued_items() >= EVENT_QUEUE_CAPACITY) {
    throw std::runtime_error("transfer queue is full");
  }
  // The file goes to the session's list rather than to the run, so it survives a lost connection;
  // file_waiting() only tells the current run about it.
  if (!state_->files.add(file.path, file.name)) throw std::runtime_error("transfer queue is full");
  if (run) run->file_waiting();
  SessionState connected;
  connected.kind = run ? SessionState::Kind::connected : SessionState::Kind::waiting;
  state_->tell(connected, "Queued file: " + file.name);
}

bool RemoteClientSession::run_once() {
  {
    std::lock_guard lock(state_->mutex);
    // Without this, an earlier stop() would make begin_run() stop the new run immediately.
    state_->closing = false;
  }
  RunOutcome outcome;
  return run_one(state_, outcome);
}

// True at once if no supervisor was ever started; false on time-out, with the thread left as it
// was.
bool RemoteClientSession::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [this] { return !state_->supervisor_running; })) {
    return false;
  }
  if (state_->supervisor.joinable()) {
    // It has said its last word; joining frees its thread-local state too.
    auto supervisor = std::move(state_->supervisor);
    // The thread object was moved out under the lock, so only one caller can join it, and the join
    // itself does not block users of the state.
    lock.unlock();
    supervisor.join();
  }
  return true;
}

peers::DeviceProfile RemoteClientSession::profile() const {
  std::lock_guard lock(state_->mutex);
  return state_->profile;
}

nlohmann::ordered_json RemoteClientSession::hello() const {
  std::lock_guard lock(state_->mutex);
  return state_->hello;
}

std::optional<nlohmann::ordered_json> RemoteClientSession::previous_disconnect() const {
  std::lock_guard lock(state_->mutex);
  return state_->previous_disconnect;
}

bool RemoteClientSession::h264_failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->h264_failed;
}

int RemoteClientSession::attempt() const {
  std::lock_guard lock(state_->mutex);
  return state_->schedule.attempt();
}

std::size_t RemoteClientSession::queued_items() const {
  std::shared_ptr<ConnectionRun> run;
  {
    std::lock_guard lock(state_->mutex);
    run = state_->run;
  }
  return run ? run->queued_items() : 0;
}

std::size_t RemoteClientSession::queued_files() const {
  return state_->files.size();
}

void RemoteClientSession::scale_time_for_tests(double factor) {
  std::lock_guard lock(state_->mutex);
  state_->time_scale = factor;
}

void RemoteClientSession::offer_jpeg_only_for_tests() {
  std::lock_guard lock(state_->mutex);
  state_->jpeg_only = true;
}

void RemoteClientSession::use_clipboard_for_tests(
    std::shared_ptr<platform::SystemClipboard> clipboard) {
  std::lock_guard lock(state_->clipboard_mutex);
  state_->system_clipboard = std::move(clipboard);
  // The next local_clipboard() call wraps the new system clipboard, or creates the platform's own
  // if null was passed.
  state_->clipboard.reset();
}

}  // namespace tqr::viewer
