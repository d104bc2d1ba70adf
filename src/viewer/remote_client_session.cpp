#include "viewer/remote_client_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "app/log.h"
#include "app/pairing_key.h"
#include "app/secure_random.h"
#include "app/text.h"
#include "app/version.h"
#include "desktop/clipboard.h"
#include "desktop/image.h"
#include "peers/tailscale.h"
#include "platform/clipboard.h"
#include "platform/host_name.h"
#include "platform/socket_options.h"
#include "platform/socket_queue.h"
#include "platform/thread_name.h"
#include "protocol/dispatch.h"
#include "protocol/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/outgoing_file.h"
#include "protocol/proof.h"
#include "protocol/session_messages.h"
#include "video/viewer_decoder.h"
#include "viewer/event_queue.h"
#include "viewer/session_errors.h"
#include "viewer/tls_connection.h"

namespace tqr::viewer {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double reconnect_delay_seconds(int attempt) {
  const int exponent = std::min(std::max(attempt, 1) - 1, 5);
  return std::min(RECONNECT_MAX_SECONDS, RECONNECT_BASE_SECONDS * std::pow(2.0, exponent));
}

namespace {

// How much of a file may wait unsent in the system's send queue; see
// Sender::wait_for_room.
constexpr std::size_t FILE_SEND_AHEAD_BYTES = 1u << 20;

double monotonic_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double seconds_since(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

// A run's stop flag. Threads that sleep between turns sleep on it, so setting
// it wakes them at once.
class RunFlag {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True when the flag is (or becomes) set within `wait`.
  template <class Duration>
  bool wait_for(Duration wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

enum class Phase { connect, handshake, stream };

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::connect:
      return "connect";
    case Phase::handshake:
      return "handshake";
    case Phase::stream:
      return "stream";
  }
  return "connect";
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
    return {};
  }
  return {addresses.begin(), addresses.end()};
}

// Kind name, message and system error number of a failure.
struct FailureInfo {
  std::string kind;
  std::string message;
  std::optional<int> code;
};

FailureInfo describe_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ConnectionError& e) {
    return {e.kind(), e.what(), e.code()};
  } catch (const std::system_error& e) {
    return {"OSError", e.what(), e.code().value()};
  } catch (const protocol::MessageError& e) {
    return {"ProtocolError", e.what(), std::nullopt};
  } catch (const protocol::FileTransferError& e) {
    return {"FileTransferError", e.what(), std::nullopt};
  } catch (const protocol::HandshakeError& e) {
    return {"FormatError", e.what(), std::nullopt};
  } catch (const protocol::InputError& e) {
    return {"FormatError", e.what(), std::nullopt};
  } catch (const nlohmann::json::exception& e) {
    return {"FormatError", e.what(), std::nullopt};
  } catch (const std::exception& e) {
    return {"Error", e.what(), std::nullopt};
  } catch (...) {
    return {"Error", "unknown failure", std::nullopt};
  }
}

}  // namespace

struct RemoteClientSession::State {
  State(peers::DeviceProfile p, std::string key, StatusCallback status, FrameCallback frame,
        FingerprintCallback fingerprint)
      : profile(std::move(p)),
        pairing_key(std::move(key)),
        status_callback(std::move(status)),
        frame_callback(std::move(frame)),
        fingerprint_callback(std::move(fingerprint)) {
    stop_event->raise();  // no run yet: input is dropped until one starts
  }

  // Guards every member below that is not atomic, not a callback set at
  // construction, and not one of the clipboard fields (clipboard_mutex).
  mutable std::mutex mutex;
  peers::DeviceProfile profile;
  const std::string pairing_key;
  const StatusCallback status_callback;
  const FrameCallback frame_callback;
  const FingerprintCallback fingerprint_callback;
  LatencyCallback latency_callback;
  EventQueue events;
  std::shared_ptr<RunFlag> stop_event = std::make_shared<RunFlag>();
  std::atomic<bool> closing{false};
  std::atomic<int> generation{0};
  // Written by the run and read by the supervisor, both on the supervisor
  // thread; atomic only so that tests may look.
  std::atomic<int> attempt{0};
  std::optional<Clock::time_point> connected_at;
  Json hello = Json::object();
  std::atomic<bool> h264_failed{false};
  std::optional<Json> previous_disconnect;
  std::optional<std::pair<std::string, std::string>> sender_failure;
  bool supervisor_alive = false;
  std::shared_ptr<TlsConnection> socket;

  // The clipboard echo state: shared by the receive loop and the clipboard
  // watcher, read and written under clipboard_mutex only, which is held over
  // each whole step (read, compare, write the clipboard, remember) so that
  // neither can see the other's clipboard change before it is remembered.
  std::mutex clipboard_mutex;
  std::uint32_t clipboard_seq = 0;
  std::optional<std::string> clipboard_text;
  std::optional<std::string> clipboard_image_digest;
  std::shared_ptr<platform::SystemClipboard> system_clipboard;
  std::unique_ptr<desktop::Clipboard> clipboard;

  // Threads of the session still running; wait_stopped waits for zero.
  int live_threads = 0;
  std::condition_variable threads_changed;
  std::condition_variable closing_changed;

  double time_scale = 1.0;

  std::chrono::milliseconds duration(double seconds) const {
    return std::chrono::milliseconds(std::llround(seconds * time_scale * 1000.0));
  }
  std::string name() const {
    std::lock_guard lock(mutex);
    return profile.name;
  }
  void status(const std::string& text) const {
    if (status_callback) status_callback(text);
  }
  std::shared_ptr<RunFlag> current_flag() const {
    std::lock_guard lock(mutex);
    return stop_event;
  }
  desktop::Clipboard& local_clipboard() {
    // Called with clipboard_mutex held.
    if (!clipboard) {
      if (!system_clipboard) system_clipboard = platform::SystemClipboard::create();
      clipboard = std::make_unique<desktop::Clipboard>(*system_clipboard);
    }
    return *clipboard;
  }
  // Queues an item produced inside the session; a full queue drops it with the
  // queue's warning.
  void queue(OutgoingItem item) {
    if (!events.try_push(std::move(item))) spdlog::warn("Viewer input queue is full");
  }
};

namespace {

using State = RemoteClientSession::State;

// Starts a background thread that never keeps the process alive: it is
// detached, holds the session state itself, and is counted until it ends.
void spawn(const std::shared_ptr<State>& state, const char* name, std::function<void()> body) {
  {
    std::lock_guard lock(state->mutex);
    ++state->live_threads;
  }
  std::thread([state, name, body = std::move(body)]() mutable {
    platform::set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      spdlog::error("Viewer thread {} failed: {}", name, e.what());
    }
    // What the work holds (a run's connection, its buffers) goes before the
    // count says this thread has ended: a caller of wait_stopped, or a process
    // that exits right after it, must find nothing still owned here.
    body = nullptr;
    {
      std::lock_guard lock(state->mutex);
      --state->live_threads;
    }
    state->threads_changed.notify_all();
  }).detach();
}

void write_message(TlsConnection& connection, std::uint8_t type,
                   std::span<const unsigned char> payload) {
  const auto frame = protocol::encode_frame(type, payload);
  connection.write_all(frame);
}

void write_message(TlsConnection& connection, std::uint8_t type, std::string_view payload) {
  write_message(connection, type,
                std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));
}

// --- The sender -------------------------------------------------------------

class Sender {
 public:
  Sender(std::shared_ptr<State> state, std::shared_ptr<TlsConnection> connection,
         std::shared_ptr<RunFlag> flag)
      : state_(std::move(state)), connection_(std::move(connection)), flag_(std::move(flag)) {}

  void run() {
    platform::block_broken_pipe_signal_on_this_thread();
    try {
      while (!flag_->is_set()) {
        auto item = state_->events.pop(state_->duration(SENDER_WAIT_SECONDS));
        if (!item) continue;
        if (flag_->is_set()) return;  // taken after the end: the item is lost
        // A stop item ends the sender it was meant for; one left over from an
        // earlier stop() (the session was started again) is not for this run.
        if (std::holds_alternative<StopItem>(*item)) {
          if (state_->closing) return;
          continue;
        }
        if (const auto* file = std::get_if<FileItem>(&*item)) {
          send_file(file->path);
        } else {
          write_item(*item);
        }
        if (stop_seen_) return;
      }
    } catch (...) {
      const FailureInfo failure = describe_failure(std::current_exception());
      if (!flag_->is_set()) {
        spdlog::info("Viewer input channel closed: {}: {}", failure.kind, failure.message);
      }
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_failure =
            std::pair{failure.kind, app::cut_code_points(failure.message, REPORT_DETAIL_CHARS)};
      }
      flag_->raise();
    }
  }

 private:
  void write_item(const OutgoingItem& item) {
    std::visit(
        [this](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, InputItem>) {
            const std::string payload = protocol::input_event_payload(value.event);
            // An over-long event is dropped; the ones after it still go.
            if (payload.size() > protocol::MAX_CONTROL_PAYLOAD) return;
            write_message(*connection_, protocol::MSG_INPUT, payload);
          } else if constexpr (std::is_same_v<T, ClipboardTextItem>) {
            write_message(*connection_, protocol::MSG_CLIPBOARD,
                          desktop::clipboard_payload(value.text));
          } else if constexpr (std::is_same_v<T, ClipboardImageItem>) {
            if (value.png.empty() || value.png.size() > protocol::MAX_CLIPBOARD_IMAGE) return;
            write_message(*connection_, protocol::MSG_CLIPBOARD_IMAGE, value.png);
          } else if constexpr (std::is_same_v<T, PingItem>) {
            write_message(*connection_, protocol::MSG_PING, protocol::ping_payload(value.sent));
          } else if constexpr (std::is_same_v<T, KeepaliveItem>) {
            write_message(*connection_, protocol::MSG_KEEPALIVE, std::string_view());
          } else if constexpr (std::is_same_v<T, StopItem>) {
            stop_seen_ = true;
          }
        },
        item);
  }

  // Everything queued that is not a file goes out between a file's steps, so
  // a large file to a slow host never holds input, pings and keepalives back.
  void write_waiting_items() {
    while (!stop_seen_ && !flag_->is_set()) {
      auto item = state_->events.pop_non_file();
      if (!item) return;
      write_item(*item);
    }
  }

  // Whatever the system still holds unsent is ahead of the next key press in
  // the byte stream. A chunk goes out only once less than FILE_SEND_AHEAD_BYTES
  // wait there, and input queued meanwhile goes first. Where the system cannot
  // say (Windows), chunks go out as the connection takes them.
  void wait_for_room() {
    while (!flag_->is_set() && !stop_seen_ &&
           platform::socket_unsent_bytes(connection_->native_handle()) > FILE_SEND_AHEAD_BYTES) {
      write_waiting_items();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void send_file(const std::filesystem::path& path) {
    const std::uint64_t size = std::filesystem::file_size(path);
    const std::string id = app::random_hex_id();
    const std::string name = app::path_to_utf8(path.filename());
    auto hashing = std::async(std::launch::async, [path] { return protocol::file_sha256(path); });
    while (hashing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      write_waiting_items();
      hashing.wait_for(std::chrono::milliseconds(2));
    }
    const std::string sha256 = hashing.get();
    write_message(*connection_, protocol::MSG_FILE_META,
                  protocol::file_meta_payload(id, name, size, sha256));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw std::filesystem::filesystem_error(
          "Could not open the file", path,
          std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::vector<unsigned char> chunk(protocol::FILE_CHUNK_BYTES);
    std::uint64_t sent = 0;
    while (!flag_->is_set() && !stop_seen_) {
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      const auto count = static_cast<std::size_t>(in.gcount());
      if (in.bad()) {
        throw std::filesystem::filesystem_error("Could not read the file", path,
                                                std::make_error_code(std::errc::io_error));
      }
      if (count == 0) break;
      wait_for_room();
      write_message(*connection_, protocol::MSG_FILE_CHUNK, std::span(chunk.data(), count));
      sent += count;
      state_->status("Sending " + name + ": " +
                     std::to_string(sent * 100 / std::max<std::uint64_t>(size, 1)) + "%");
      write_waiting_items();
    }
    write_message(*connection_, protocol::MSG_FILE_COMPLETE, protocol::file_complete_payload(id));
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<TlsConnection> connection_;
  std::shared_ptr<RunFlag> flag_;
  bool stop_seen_ = false;
};

// --- Per-run helper threads -------------------------------------------------

bool run_current(const State& state, const RunFlag& flag, int generation) {
  return !flag.is_set() && state.generation.load() == generation;
}

void ping_sender(const std::shared_ptr<State>& state, const std::shared_ptr<RunFlag>& flag,
                 int generation) {
  while (run_current(*state, *flag, generation)) {
    state->queue(PingItem{monotonic_seconds()});
    if (flag->wait_for(state->duration(PING_INTERVAL_SECONDS))) return;
  }
}

void keepalive_sender(const std::shared_ptr<State>& state, const std::shared_ptr<RunFlag>& flag,
                      int generation) {
  while (run_current(*state, *flag, generation)) {
    if (flag->wait_for(state->duration(KEEPALIVE_SECONDS))) return;
    if (!run_current(*state, *flag, generation)) return;
    state->queue(KeepaliveItem{});
  }
}

void clipboard_watcher(const std::shared_ptr<State>& state, const std::shared_ptr<RunFlag>& flag,
                       int generation) {
  {
    std::lock_guard lock(state->clipboard_mutex);
    state->clipboard_seq = 0;  // the first poll of a run reads the clipboard
  }
  while (run_current(*state, *flag, generation)) {
    if (flag->wait_for(state->duration(desktop::CLIPBOARD_POLL_SECONDS))) return;
    if (!run_current(*state, *flag, generation)) return;
    try {
      std::lock_guard lock(state->clipboard_mutex);
      desktop::Clipboard& clipboard = state->local_clipboard();
      const std::uint32_t sequence = clipboard.clipboard_sequence();
      if (sequence == state->clipboard_seq) continue;
      state->clipboard_seq = sequence;
      if (const auto text = clipboard.clipboard_get(); text && !text->empty()) {
        if (text == state->clipboard_text) continue;
        state->clipboard_text = *text;
        state->queue(ClipboardTextItem{*text});
        continue;
      }
      auto picture = clipboard.clipboard_picture_get();
      if (!picture || picture->digest == state->clipboard_image_digest) continue;
      state->clipboard_image_digest = picture->digest;
      state->queue(ClipboardImageItem{std::move(picture->png)});
    } catch (const std::exception& e) {
      spdlog::debug("Viewer clipboard poll skipped: {}", e.what());
    }
  }
}

// --- The receive loop's handler ---------------------------------------------

class RunReceiver final : public protocol::ViewerMessageHandler<void> {
 public:
  RunReceiver(std::shared_ptr<State> state, std::shared_ptr<const Json> hello, bool h264_expected)
      : state_(std::move(state)), hello_(std::move(hello)), h264_expected_(h264_expected) {}

  bool receiving_file() const override { return incoming_ != nullptr; }

  void on_frame(std::span<const unsigned char> jpeg) override {
    std::shared_ptr<const ViewerFrame> frame;
    try {
      frame = decode_jpeg_frame(jpeg);
    } catch (const ConnectionError& e) {
      // One damaged picture is not worth the connection; the next one replaces it.
      spdlog::debug("Viewer skipped a frame: {}", e.what());
      return;
    }
    if (state_->frame_callback) state_->frame_callback(std::move(frame), hello_);
  }

  void on_h264_frame(std::span<const unsigned char> access_unit) override {
    if (!h264_expected_) {
      throw ConnectionError("ConnectionError", "Remote sent H.264 without negotiating it");
    }
    if (!decoder_) {
      auto state = state_;
      auto hello = hello_;
      decoder_ =
          std::make_unique<video::H264ViewerDecoder>([state, hello](std::vector<std::uint8_t> bmp) {
            std::shared_ptr<const ViewerFrame> frame;
            try {
              frame = frame_from_bmp(bmp);
            } catch (const ConnectionError& e) {
              spdlog::debug("Viewer skipped a decoded picture: {}", e.what());
              return;
            }
            if (state->frame_callback) state->frame_callback(std::move(frame), hello);
          });
      decoder_->start();
    }
    decoder_->feed(access_unit);
  }

  void on_video_mode(protocol::VideoMode mode) override {
    const std::string codec = app::lower_case(mode.codec);
    if (codec == "h264") {
      h264_expected_ = true;
    } else if (codec == "jpeg") {
      h264_expected_ = false;
      close_decoder();
    }
  }

  void on_clipboard_text(protocol::ClipboardText message) override {
    const std::string text = app::cut_code_points(message.text, desktop::MAX_CLIPBOARD_CHARS);
    if (text.empty()) return;
    std::lock_guard lock(state_->clipboard_mutex);
    if (text == state_->clipboard_text) return;
    state_->clipboard_text = text;
    desktop::Clipboard& clipboard = state_->local_clipboard();
    if (clipboard.clipboard_set(text)) {
      state_->clipboard_seq = clipboard.clipboard_sequence();
      state_->status("Clipboard received from remote PC");
    }
  }

  void on_clipboard_image(std::span<const unsigned char> png) override {
    // Pictures are recognised by what they show (desktop::picture_digest), the
    // same measure the watcher applies to what the clipboard holds.
    const auto decoded = desktop::decode_image(png, desktop::MAX_CLIPBOARD_PIXELS);
    if (decoded.status != desktop::DecodedImage::Status::ok) return;
    const std::string digest = desktop::picture_digest(decoded.image);
    std::lock_guard lock(state_->clipboard_mutex);
    if (digest == state_->clipboard_image_digest) return;
    desktop::Clipboard& clipboard = state_->local_clipboard();
    if (const auto stored = clipboard.clipboard_picture_set(png)) {
      state_->clipboard_image_digest = *stored;
      state_->clipboard_text.reset();
      state_->clipboard_seq = clipboard.clipboard_sequence();
      state_->status("Clipboard image received from remote PC");
    }
  }

  void on_ping(std::span<const unsigned char> payload) override {
    const auto stamp = protocol::ping_seconds(payload);
    if (!stamp) return;  // not an echo of this viewer's ping
    const double latency = std::max(0.0, (monotonic_seconds() - *stamp) * 1000.0);
    RemoteClientSession::LatencyCallback callback;
    {
      std::lock_guard lock(state_->mutex);
      callback = state_->latency_callback;
    }
    if (callback) callback(latency);
  }

  void on_status(protocol::StatusReport report) override {
    std::string host = hello_->contains("host") && (*hello_)["host"].is_string()
                           ? (*hello_)["host"].get<std::string>()
                           : std::string();
    if (host.empty()) host = state_->name();
    std::string text = fmt::format("{} - {:.1f} fps, {:.1f} Mbit/s", host, report.fps,
                                   static_cast<double>(report.bitrate_kbps) / 1000.0);
    if (report.dropped != 0) text += fmt::format(", {} dropped", report.dropped);
    state_->status(text);
  }

  void on_file_meta(protocol::FileMeta meta) override {
    incoming_ = std::make_unique<protocol::IncomingFile>(meta, protocol::incoming_files_dir());
    state_->status("Receiving file: " + incoming_->name());
  }

  void on_file_chunk(std::span<const unsigned char> chunk) override {
    incoming_->write(chunk);
    state_->status("Receiving " + incoming_->name() + ": " +
                   std::to_string(incoming_->received() * 100 /
                                  std::max<std::uint64_t>(incoming_->size(), 1)) +
                   "%");
  }

  void on_file_complete(protocol::FileComplete complete) override {
    const auto saved = incoming_->finish(complete.id);
    incoming_.reset();
    state_->status("File saved: " + app::path_to_utf8(saved));
  }

  void on_file_status(protocol::FileStatus status) override {
    state_->status(status.message.empty() ? "File transfer updated" : status.message);
  }

  void on_keepalive() override {}

  void check_decoder() {
    if (decoder_) decoder_->check_health();
  }

  void close_decoder() {
    if (!decoder_) return;
    try {
      decoder_->close();
    } catch (const std::system_error& e) {
      app::log_error_details(spdlog::level::warn, "Could not cleanly close the local video decoder",
                             e);
    }
    decoder_.reset();
  }

  void abort_incoming() noexcept {
    if (incoming_) incoming_->abort();
    incoming_.reset();
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<const Json> hello_;
  bool h264_expected_;
  std::unique_ptr<video::H264ViewerDecoder> decoder_;
  std::unique_ptr<protocol::IncomingFile> incoming_;
};

Json read_json_line(TlsConnection& connection) {
  const std::string line = connection.read_line(protocol::MAX_CONTROL_PAYLOAD);
  if (line.empty()) throw ConnectionError("ConnectionError", "Invalid server handshake");
  try {
    return protocol::parse_handshake_line(line);
  } catch (const protocol::HandshakeError& e) {
    if (e.kind() == protocol::HandshakeErrorKind::not_an_object) {
      throw ConnectionError("ConnectionError", "Invalid server handshake");
    }
    throw ConnectionError("FormatError", "Remote handshake line is not UTF-8 JSON");
  }
}

// --- One run ----------------------------------------------------------------

bool run_once(const std::shared_ptr<State>& state) {
  State& s = *state;
  const std::shared_ptr<RunFlag> flag = s.current_flag();
  const int generation = s.generation.load();
  s.status("Connecting securely...");
  {
    std::lock_guard lock(s.mutex);
    s.sender_failure.reset();
  }
  Phase phase = Phase::connect;
  const auto signature = local_network_signature();
  std::optional<Clock::time_point> last_header;
  std::uint64_t received = 0;
  const peers::DeviceProfile profile = [&] {
    std::lock_guard lock(s.mutex);
    return s.profile;
  }();

  std::shared_ptr<TlsConnection> connection;
  std::unique_ptr<RunReceiver> receiver;
  auto sender_done = std::make_shared<RunFlag>();
  bool worth_reconnecting = true;
  std::optional<std::string> final_status;

  try {
    // 2-3: TCP within 8 seconds, the mode.
    const int port = profile.port > 0 ? profile.port : peers::DEFAULT_PORT;
    connection = TlsConnection::open(profile.host, port, s.duration(CONNECT_TIMEOUT_SECONDS),
                                     [flag] { return flag->is_set(); });
    {
      std::lock_guard lock(s.mutex);
      s.socket = connection;
    }
    if (flag->is_set()) connection->shutdown();  // stop() came before the socket was known
    std::string mode = app::lower_case(profile.auth_mode);
    if (mode.empty()) mode = "pairing";

    // 4: in Tailscale mode the peer must be the expected device before any TLS byte.
    if (mode == "tailscale") {
      const auto identity = peers::tailscale_peer_identity(connection->peer_ip(), {"windows"});
      if (!identity || profile.stable_id.empty() ||
          !protocol::constant_time_equal(identity->stable_id, profile.stable_id)) {
        throw Rejection(
            "Auto-auth rejected: the destination is not the expected Ondrel-owned Windows device "
            "on Tailscale");
      }
    }

    // 5: TLS, bounded by the connect time-out, then 15 seconds a step.
    connection->set_timeout(s.duration(CONNECT_TIMEOUT_SECONDS));
    phase = Phase::handshake;
    connection->handshake(profile.host);
    connection->set_timeout(s.duration(HANDSHAKE_TIMEOUT_SECONDS));

    // 6: the pin.
    const std::string fingerprint = connection->peer_fingerprint();
    const std::string pinned = app::upper_case(profile.fingerprint);
    if (!pinned.empty() && !protocol::constant_time_equal(pinned, fingerprint)) {
      throw Rejection(
          "Security check failed: this computer's certificate changed. Remove and pair the device "
          "again only if that change was expected.");
    }

    // 7: hello.
    Json hello_object = read_json_line(*connection);
    protocol::HelloInfo hello;
    try {
      hello = protocol::read_hello(hello_object);
    } catch (const protocol::HandshakeError&) {
      throw ConnectionError("ConnectionError", "The remote app uses an incompatible protocol");
    }
    if (!hello.protocol_matches()) {
      throw ConnectionError("ConnectionError", "The remote app uses an incompatible protocol");
    }
    if (!protocol::constant_time_equal(app::upper_case(hello.fingerprint), fingerprint)) {
      throw Rejection("TLS certificate fingerprint mismatch");
    }
    {
      std::lock_guard lock(s.mutex);
      s.hello = hello_object;
    }

    // 8-9: codecs and the auth line.
    protocol::AuthMessage auth;
    auth.device = platform::host_name() + " Windows";
    auth.version_code = 999999;
    auth.app_version = std::string(app::HOST_VERSION);
    auth.auth_mode = mode;
    if (!s.h264_failed && video::H264ViewerDecoder::available()) {
      auth.video_codecs = {"h264", "jpeg"};
    } else {
      auth.video_codecs = {"jpeg"};
    }
    auth.features = {"stats"};
    {
      std::lock_guard lock(s.mutex);
      auth.previous_disconnect = s.previous_disconnect;
    }
    if (mode == "tailscale") {
      if (std::find(hello.auth_modes.begin(), hello.auth_modes.end(), "tailscale") ==
          hello.auth_modes.end()) {
        throw Rejection("Remote computer must be upgraded to Tarvok Quest Remote 0.3.3");
      }
      auth.platform = "windows";
    } else {
      auth.proof = protocol::client_proof(s.pairing_key, hello.nonce);
    }
    const std::string auth_line = protocol::json_line(protocol::build_auth(auth));
    connection->write_all(
        std::span(reinterpret_cast<const unsigned char*>(auth_line.data()), auth_line.size()));

    // 10-11: the answer.
    const Json answer = read_json_line(*connection);
    const protocol::AuthReply reply = protocol::read_auth_reply(answer);
    if (!reply.ok)
      throw Rejection(reply.message.empty() ? "Authentication rejected" : reply.message);
    {
      std::lock_guard lock(s.mutex);
      s.previous_disconnect.reset();
    }
    if (app::lower_case(reply.auth_mode) != mode) {
      throw Rejection("Remote host changed the authentication mode");
    }
    if (mode == "pairing" &&
        (reply.server_proof.empty() ||
         !protocol::constant_time_equal(reply.server_proof,
                                        protocol::server_proof(s.pairing_key, hello.nonce)))) {
      throw Rejection("Remote host must be upgraded to Tarvok Quest Remote 0.3.0 or newer");
    }

    // 12: pin on first use.
    if (pinned.empty()) {
      {
        std::lock_guard lock(s.mutex);
        s.profile.fingerprint = fingerprint;
      }
      if (s.fingerprint_callback) s.fingerprint_callback(fingerprint);
    }

    // 13: the merged hello record.
    std::shared_ptr<const Json> record;
    {
      std::lock_guard lock(s.mutex);
      for (const auto& [key, value] : answer.items()) s.hello[key] = value;
      record = std::make_shared<const Json>(s.hello);
    }
    connection->set_timeout(s.duration(READ_TIMEOUT_SECONDS));
    s.status("Connected to " + (reply.host.empty() ? profile.name : reply.host));

    // 14: the per-run threads; from here on only the sender writes.
    spawn(state, "TQRViewerInput", [state, connection, flag, sender_done] {
      Sender(state, connection, flag).run();
      sender_done->raise();
    });
    spawn(state, "TQRViewerClipboard",
          [state, flag, generation] { clipboard_watcher(state, flag, generation); });
    spawn(state, "TQRViewerKeepalive",
          [state, flag, generation] { keepalive_sender(state, flag, generation); });
    if (std::find(hello.features.begin(), hello.features.end(), "ping") != hello.features.end()) {
      spawn(state, "TQRViewerPing",
            [state, flag, generation] { ping_sender(state, flag, generation); });
    }

    // 15: the stream.
    {
      std::lock_guard lock(s.mutex);
      s.connected_at = Clock::now();
    }
    phase = Phase::stream;
    receiver = std::make_unique<RunReceiver>(state, record, reply.video_codec == "h264");
    protocol::Message message;
    while (!flag->is_set()) {
      receiver->check_decoder();
      std::array<unsigned char, protocol::FRAME_HEADER_BYTES> header_bytes{};
      connection->read_exact(header_bytes);
      last_header = Clock::now();
      ++received;
      const protocol::FrameHeader header = protocol::decode_header(header_bytes);
      protocol::accept_header(protocol::Receiver::viewer, header.type, header.length);
      message.type = header.type;
      message.payload.resize(header.length);
      connection->read_exact(message.payload);
      // An empty video mode counts as an empty object: it changes nothing.
      if (header.type == protocol::MSG_VIDEO_MODE && header.length == 0) continue;
      protocol::dispatch(message, *receiver);
    }

    // 16: the sender's failure, seen once the flag is.
    std::optional<std::pair<std::string, std::string>> sender_failure;
    {
      std::lock_guard lock(s.mutex);
      sender_failure = s.sender_failure;
    }
    if (sender_failure && !s.closing) {
      throw ConnectionError(
          "ConnectionError",
          "viewer input channel failed: " + sender_failure->first + ": " + sender_failure->second);
    }
    final_status = "Disconnected";
  } catch (const video::H264DecodeError& e) {
    s.h264_failed = true;
    s.attempt = 0;
    s.status("H.264 decoder unavailable. Reconnecting using JPEG...");
    spdlog::warn("Viewer decoder for {} failed; reconnecting using JPEG for this session: {}",
                 profile.name, e.what());
    std::lock_guard lock(s.mutex);
    const double seconds = s.connected_at ? seconds_since(*s.connected_at) : 0.0;
    s.previous_disconnect = Json{{"reason", "H264DecodeError"},
                                 {"detail", app::cut_code_points(e.what(), REPORT_DETAIL_CHARS)},
                                 {"seconds", seconds}};
  } catch (const Rejection& e) {
    worth_reconnecting = false;
    final_status = std::string("PAIRING_ERROR: ") + e.what();
    spdlog::warn("Viewer session for {} rejected: {}", profile.name, e.what());
  } catch (...) {
    const FailureInfo failure = describe_failure(std::current_exception());
    const bool stopped = flag->is_set();
    final_status = stopped ? std::string("Disconnected") : "CONNECTION_ERROR: " + failure.message;
    spdlog::warn("Viewer session for {} ended: {}: {}", profile.name, failure.kind,
                 failure.message);
    const bool net_changed = local_network_signature() != signature;
    std::lock_guard lock(s.mutex);
    Json report;
    report["reason"] = failure.kind;
    report["detail"] = app::cut_code_points(failure.message, REPORT_DETAIL_CHARS);
    report["seconds"] =
        phase == Phase::stream && s.connected_at ? seconds_since(*s.connected_at) : 0.0;
    report["phase"] = phase_name(phase);
    report["code"] = failure.code ? Json(*failure.code) : Json(nullptr);
    report["idle"] =
        last_header ? Json(std::round(seconds_since(*last_header) * 100.0) / 100.0) : Json(nullptr);
    report["rx"] = received;
    report["net_changed"] = net_changed;
    report["sender"] = s.sender_failure ? Json(s.sender_failure->first) : Json(nullptr);
    report["stopped_locally"] = stopped;
    s.previous_disconnect = std::move(report);
  }

  // Clean-up, in this order.
  flag->raise();
  if (receiver) {
    receiver->close_decoder();
    receiver->abort_incoming();
  }
  if (connection) connection->shutdown();
  {
    std::lock_guard lock(s.mutex);
    s.socket.reset();
  }
  connection.reset();
  sender_done->wait_for(s.duration(SENDER_JOIN_SECONDS));
  if (final_status && (s.closing || !worth_reconnecting)) s.status(*final_status);
  return worth_reconnecting;
}

// A new run: its generation, a fresh stop flag, no stream phase yet.
void begin_run(State& s) {
  ++s.generation;
  std::lock_guard lock(s.mutex);
  s.stop_event = std::make_shared<RunFlag>();
  s.connected_at.reset();
}

void supervise(const std::shared_ptr<State>& state) {
  State& s = *state;
  while (!s.closing) {
    begin_run(s);
    const bool again = run_once(state);
    if (s.closing || !again) break;
    std::optional<Clock::time_point> connected_at;
    {
      std::lock_guard lock(s.mutex);
      connected_at = s.connected_at;
    }
    const bool stable =
        connected_at && Clock::now() - *connected_at >= s.duration(RECONNECT_STABLE_SECONDS);
    if (stable) s.attempt = 0;
    const int attempt = ++s.attempt;
    double delay = reconnect_delay_seconds(attempt);
    if (stable && attempt == 1) delay = std::min(delay, RECONNECT_FIRST_SECONDS);
    spdlog::info("Reconnecting to {}: attempt {}, waiting {:.0f}s", s.name(), attempt, delay);
    s.status(
        fmt::format("Connection lost. Reconnecting in {:.0f}s (attempt {})...", delay, attempt));
    std::unique_lock lock(s.mutex);
    if (s.closing_changed.wait_for(lock, s.duration(delay), [&] { return s.closing.load(); }))
      break;
  }
  std::lock_guard lock(s.mutex);
  s.supervisor_alive = false;
}

}  // namespace

RemoteClientSession::RemoteClientSession(peers::DeviceProfile profile, std::string_view pairing_key,
                                         StatusCallback status_callback,
                                         FrameCallback frame_callback,
                                         FingerprintCallback fingerprint_callback)
    : state_(std::make_shared<State>(std::move(profile), app::normalize_pairing_key(pairing_key),
                                     std::move(status_callback), std::move(frame_callback),
                                     std::move(fingerprint_callback))) {}

RemoteClientSession::~RemoteClientSession() {
  stop();
  if (!wait_stopped(std::chrono::seconds(10))) {
    spdlog::warn("Viewer session for {} left threads running", state_->name());
  }
}

void RemoteClientSession::set_latency_callback(LatencyCallback callback) {
  std::lock_guard lock(state_->mutex);
  state_->latency_callback = std::move(callback);
}

void RemoteClientSession::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->supervisor_alive) return;
    state_->supervisor_alive = true;
    state_->closing = false;
  }
  auto state = state_;
  spawn(state_, "TQRViewer", [state] { supervise(state); });
}

void RemoteClientSession::stop() {
  std::shared_ptr<RunFlag> flag;
  std::shared_ptr<TlsConnection> connection;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    flag = state_->stop_event;
    connection = state_->socket;
  }
  state_->closing_changed.notify_all();
  flag->raise();
  state_->events.try_push(StopItem{});
  if (connection) connection->shutdown();
}

void RemoteClientSession::send_event(protocol::InputEvent event) {
  if (state_->current_flag()->is_set()) return;
  const bool pointer = std::holds_alternative<protocol::PointerEvent>(event);
  if (!state_->events.try_push(InputItem{std::move(event)}) && !pointer) {
    spdlog::warn("Viewer input queue is full");
  }
}

void RemoteClientSession::send_file(const std::filesystem::path& path) {
  if (state_->current_flag()->is_set()) return;
  const protocol::OutgoingFile file = protocol::resolve_outgoing_file(path);
  if (!state_->events.try_push(FileItem{file.path})) {
    throw std::runtime_error("transfer queue is full");
  }
  state_->status("Queued file: " + file.name);
}

bool RemoteClientSession::run_once() {
  begin_run(*state_);
  return viewer::run_once(state_);
}

bool RemoteClientSession::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->threads_changed.wait_for(lock, timeout,
                                          [this] { return state_->live_threads == 0; });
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
  return state_->h264_failed;
}

int RemoteClientSession::attempt() const {
  return state_->attempt;
}

int RemoteClientSession::generation() const {
  return state_->generation;
}

std::size_t RemoteClientSession::queued_items() const {
  return state_->events.size();
}

void RemoteClientSession::scale_time_for_tests(double factor) {
  std::lock_guard lock(state_->mutex);
  state_->time_scale = factor;
}

void RemoteClientSession::use_clipboard_for_tests(
    std::shared_ptr<platform::SystemClipboard> clipboard) {
  std::lock_guard lock(state_->clipboard_mutex);
  state_->system_clipboard = std::move(clipboard);
  state_->clipboard.reset();
}

}  // namespace tqr::viewer
