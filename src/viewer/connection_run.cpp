/*
 * Runs one attempt on the calling thread and turns the way it ends into a RunOutcome. run()
 * connects, authenticates and enters stream(), which reads the host's messages there while a
 * sender thread and a periodic thread work beside it. Other threads reach the run through the
 * queue items_, the flag stop_ and the connection's shutdown. Threads are joined before the
 * objects they use go away, and only then is it decided whether the sender's failure or the
 * reader's explains the end.
 */
#include "viewer/connection_run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <set>

#include "app/log.h"
#include "desktop/clipboard.h"
#include "platform/host_name.h"
#include "platform/thread_name.h"
#include "protocol/dispatch.h"
#include "video/viewer_decoder.h"
#include "viewer/authentication.h"
#include "viewer/disconnect_report.h"
#include "viewer/outgoing_files.h"
#include "viewer/periodic.h"
#include "viewer/receiver.h"
#include "viewer/sender.h"
#include "viewer/session_errors.h"
#include "viewer/tls_connection.h"

namespace tqr::viewer {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

// The IPv4 addresses this computer's own name resolves to, sorted and without
// duplicates; empty when resolution fails.
std::vector<std::string> local_network_signature() {
  std::set<std::string> addresses;
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    for (const auto& entry :
         resolver.resolve(boost::asio::ip::tcp::v4(), platform::host_name(), "")) {
      addresses.insert(entry.endpoint().address().to_string());
    }
  } catch (const std::exception&) {
    // An empty list also compares equal to another empty one, so two failed look-ups do not count
    // as a network change, while one failure beside one success does.
    return {};
  }
  return {addresses.begin(), addresses.end()};
}

// Looks in the merged record, so a name given only in the hello is found too. The type is tested
// before get_ref, which would throw on a non-string.
std::string status_label(const Json& hello, const std::string& fallback) {
  const auto host = hello.find("host");
  if (host != hello.end() && host->is_string() && !host->get_ref<const std::string&>().empty()) {
    return host->get<std::string>();
  }
  return fallback;
}

}  // namespace

ConnectionRun::ConnectionRun(RunSettings settings, RunHooks hooks, OutgoingFiles& files,
                             ClipboardMemory& memory)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), files_(files), memory_(memory) {}

ConnectionRun::~ConnectionRun() {
  end_threads();
}

// Rounds to whole milliseconds: 0.1 seconds at a time_scale of 0.5 gives 50.
std::chrono::milliseconds ConnectionRun::scaled(double seconds) const {
  return std::chrono::milliseconds(std::llround(seconds * settings_.time_scale * 1000.0));
}

void ConnectionRun::stop() {
  {
    // The mark is set before anything is woken, so a read that fails because of this stop is
    // already known as local. The lock must be released again first, as the call below takes the
    // same non-recursive mutex.
    std::lock_guard lock(mutex_);
    stopped_locally_ = true;
  }
  end_threads_without_join();
}

void ConnectionRun::end_threads_without_join() {
  // The flag goes up before the lock is taken. run() publishes the connection under that lock and
  // tests the flag afterwards, so either the connection is found here and shut down, or run() sees
  // the flag and does it.
  stop_.raise();
  items_.close();
  std::lock_guard lock(mutex_);
  if (connection_) connection_->shutdown();
  if (periodic_) periodic_->wake();
}

// May be called repeatedly, since joinable() skips a thread already joined or never started. It
// must not run on the sender or periodic thread, which would join itself, nor with mutex_ held.
void ConnectionRun::end_threads() {
  end_threads_without_join();
  if (sender_thread_.joinable()) sender_thread_.join();
  if (periodic_thread_.joinable()) periodic_thread_.join();
}

void ConnectionRun::send_event(protocol::InputEvent event) {
  // Read before the event is moved into the queue item below.
  const bool pointer = std::holds_alternative<protocol::PointerEvent>(event);
  if (stop_.is_set()) return;
  // stop_ is tested again because a stop in between closes the queue, and a push refused for that
  // reason should not be logged as a full queue.
  if (!items_.try_push(InputItem{std::move(event)}) && !pointer && !stop_.is_set()) {
    spdlog::warn("Viewer input queue is full");
  }
}

bool ConnectionRun::file_waiting() {
  // A stopped run answers true, so the caller does not take it for a full queue. The item holds no
  // file; the sender gets the list itself through files_.
  return stop_.is_set() || items_.try_push(FileItem{});
}

RunOutcome ConnectionRun::run() {
  const peers::DeviceProfile& profile = settings_.profile;
  hooks_.state(SessionState::Kind::connecting, "Connecting securely...");
  // Moved forward as each stage begins, so the handlers below know how far the run got. The
  // Tailscale check still counts as connect.
  Phase phase = Phase::connect;
  // Taken before connecting and compared with a second look-up after a failure, to tell the host
  // whether this computer's addresses changed meanwhile.
  const auto signature = local_network_signature();
  std::optional<Clock::time_point> connected_at;
  std::shared_ptr<TlsConnection> connection;
  RunOutcome outcome;
  try {
    const int port = profile.port > 0 ? profile.port : peers::DEFAULT_PORT;
    connection = TlsConnection::open(profile.host, port, scaled(CONNECT_TIMEOUT_SECONDS),
                                     [this] { return stop_.is_set(); });
    {
      std::lock_guard lock(mutex_);
      connection_ = connection;
    }
    if (stop_.is_set()) connection->shutdown();  // stop() came before the connection was known

    const std::string mode = auth_mode_of(profile);
    if (mode == "tailscale") check_tailscale_peer(connection->peer_ip(), profile);

    phase = Phase::handshake;
    AuthRequest request;
    request.profile = profile;
    request.pairing_key = settings_.pairing_key;
    request.mode = mode;
    request.offer_h264 = settings_.offer_h264;
    request.previous_disconnect = settings_.previous_disconnect;
    request.handshake_limit = scaled(HANDSHAKE_TIMEOUT_SECONDS);
    request.tls_limit = scaled(CONNECT_TIMEOUT_SECONDS);
    const AuthResult auth = authenticate(*connection, request);
    // Called only after the host's answer was accepted, so a fingerprint is not offered for
    // pinning when authentication failed.
    hooks_.authenticated(auth.hello, auth.first_pin ? auth.fingerprint : std::string());
    hooks_.state(SessionState::Kind::connected,
                 "Connected to " + (auth.host_name.empty() ? profile.name : auth.host_name));

    // authenticate() left neither a deadline nor its TLS limit behind; the stream gets its own
    // limit here.
    connection->set_wait_limit(scaled(READ_TIMEOUT_SECONDS));
    // Stays empty if an earlier step throws, and the streamed time is then reported as 0.
    connected_at = Clock::now();
    phase = Phase::stream;
    const bool ping =
        std::find(auth.features.begin(), auth.features.end(), "ping") != auth.features.end();
    stream(std::make_shared<const Json>(auth.hello), status_label(auth.hello, profile.name),
           auth.h264, ping, auth.screen_width, auth.screen_height);
    // The stream ends without an error only when the run was stopped.
    outcome.kind = RunOutcome::Kind::ended;
    outcome.streamed_seconds = seconds_since(*connected_at);
  } catch (const video::H264DecodeError& e) {
    end_threads();
    outcome.kind = RunOutcome::Kind::decoder_failed;
    outcome.text = e.what();
    spdlog::warn("Viewer decoder for {} failed; reconnecting using JPEG for this session: {}",
                 profile.name, e.what());
    outcome.streamed_seconds = connected_at ? seconds_since(*connected_at) : 0.0;
    outcome.report = decoder_failure_report(e.what(), outcome.streamed_seconds);
  } catch (const Rejection& e) {
    end_threads();
    outcome.kind = RunOutcome::Kind::rejected;
    outcome.text = e.what();
    spdlog::warn("Viewer session for {} rejected: {}", profile.name, e.what());
  } catch (...) {
    end_threads();
    const auto error = std::current_exception();
    RunEnd end;
    end.failure = describe_failure(error);
    end.phase = phase;
    end.streamed_seconds = connected_at ? seconds_since(*connected_at) : 0.0;
    // The connection is missing when the connect itself failed; the header count and idle time
    // then keep their defaults.
    if (connection) {
      end.received = connection->headers_read();
      if (const auto last = connection->last_header_at()) end.idle_seconds = seconds_since(*last);
    }
    end.sender_failure = sender_failure_kind_;
    {
      std::lock_guard lock(mutex_);
      end.stopped_locally = stopped_locally_;
    }
    spdlog::warn("Viewer session for {} ended: {}: {}", profile.name, end.failure.kind,
                 end.failure.message);
    end.net_changed = local_network_signature() != signature;
    outcome.kind = RunOutcome::Kind::ended;
    outcome.text = end.failure.message;
    outcome.streamed_seconds = end.streamed_seconds;
    outcome.stopped_locally = end.stopped_locally;
    outcome.report = disconnect_report(end);
  }
  end_threads();
  {
    std::lock_guard lock(mutex_);
    // Catches a stop on the paths that did not look at the mark, such as a rejection, and one that
    // arrived after the handler had read it.
    outcome.stopped_locally = outcome.stopped_locally || stopped_locally_;
    connection_.reset();
  }
  return outcome;
}

void ConnectionRun::stream(const std::shared_ptr<const Json>& hello, const std::string& host_label,
                           bool h264_chosen, bool ping, int screen_width, int screen_height) {
  const auto progress = [this](const std::string& text) {
    hooks_.state(SessionState::Kind::connected, text);
  };
  PeriodicLoop periodic(PeriodicContext{items_, stop_, memory_, hooks_.clipboard, progress, ping,
                                        scaled(PING_INTERVAL_SECONDS), scaled(KEEPALIVE_SECONDS),
                                        scaled(desktop::CLIPBOARD_POLL_SECONDS)});
  // The last argument lets the first failure win: exchange() returns the old value, so the sender
  // gets true only if the receive loop has not already set failed_.
  Sender sender(SenderContext{*connection_, items_, files_, stop_, progress,
                              scaled(SENDER_WAIT_SECONDS), scaled(READ_TIMEOUT_SECONDS),
                              [this] { return !failed_.exchange(true); }});
  // Held back instead of thrown at once, because the threads must be joined first and the sender's
  // failure may take its place.
  std::exception_ptr receive_error;
  {
    ViewerReceiver receiver(ReceiverContext{
        hello, host_label, settings_.offer_h264, h264_chosen, hooks_.frames, progress,
        hooks_.latency, periodic, hooks_.incoming_folder(), screen_width, screen_height, &files_});
    {
      // Published for end_threads_without_join(), which wakes the loop through this pointer. It is
      // cleared under the same lock after the join, before the loop is destroyed.
      std::lock_guard lock(mutex_);
      periodic_ = &periodic;
    }
    try {
      // From here on only the sender writes.
      sender_thread_ = std::thread([&sender] {
        platform::set_current_thread_name("TQRViewerInput");
        sender.run();
      });
      periodic_thread_ = std::thread([&periodic] {
        platform::set_current_thread_name("TQRViewerPeriodic");
        // An exception leaving a thread function would terminate the process. Here it is logged
        // and the stream goes on without the loop.
        try {
          periodic.run();
        } catch (const std::exception& e) {
          spdlog::error("Viewer thread TQRViewerPeriodic failed: {}", e.what());
        }
      });
      TlsConnection& connection = *connection_;
      while (!stop_.is_set()) {
        // Runs between messages, not during a blocked read.
        receiver.check_decoder();
        protocol::dispatch(connection.read_message(), receiver);
      }
    } catch (...) {
      receive_error = std::current_exception();
      // Set before the threads are ended, so a write that fails because of the shutdown is not
      // claimed as the cause.
      failed_ = true;
    }
    // The threads use the sender and the periodic loop, which end with this call.
    end_threads();
    std::lock_guard lock(mutex_);
    periodic_ = nullptr;
  }
  bool stopped_locally = false;
  {
    std::lock_guard lock(mutex_);
    stopped_locally = stopped_locally_;
  }
  // The sender ended the run first: its failure is the run's, whatever the
  // read that was cut short says.
  if (sender.failure() && !stopped_locally) {
    // The exception below carries the kind "ConnectionError"; the sender's own kind is kept here
    // for the report's "sender" field.
    sender_failure_kind_ = sender.failure()->kind;
    throw ConnectionError("ConnectionError",
                          "viewer input channel failed: " + sender.failure()->kind + ": " +
                              sender.failure()->message);
  }
  // A local stop can end here too: the shutdown cuts the read short, and run() reports the error
  // as stopped locally.
  if (receive_error) std::rethrow_exception(receive_error);
}

}  // namespace tqr::viewer
