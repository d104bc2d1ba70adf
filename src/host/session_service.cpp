#include "host/session_service.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <set>

#include "app/access_record.h"
#include "app/config.h"
#include "app/log.h"
#include "app/text.h"
#include "app/version.h"
#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/client_record.h"
#include "host/client_registry.h"
#include "host/client_tasks.h"
#include "host/connection_errors.h"
#include "host/desktop_services.h"
#include "host/file_transfer.h"
#include "host/h264_circuit_breaker.h"
#include "host/h264_stream.h"
#include "host/host_environment.h"
#include "host/jpeg_stream.h"
#include "host/timing.h"
#include "peers/link_path.h"
#include "protocol/handshake.h"
#include "protocol/proof.h"

namespace tqr::host {

namespace {

constexpr auto AUTH_LINE_LIMIT = std::chrono::seconds(10);
constexpr auto FAILED_PROOF_DELAY = std::chrono::seconds(1);
constexpr auto CLOSE_LIMIT = std::chrono::seconds(1);

// An authentication rejection, carrying its internal reason.
class AuthRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

long rounded_seconds(double seconds) {
  return std::lround(std::nearbyint(seconds));
}

}  // namespace

struct SessionService::AuthResult {
  std::string device;
  std::int64_t version_code = 0;
  std::string codec;
  std::set<std::string> features;
  std::shared_ptr<const UpdateRelease> update;  // offered in auth_ok, sent before anything else
};

SessionService::SessionService(SessionParts parts)
    : parts_(parts), trusted_peers_(parts.config.root), releases_(default_release_folders()) {}

SessionService::~SessionService() = default;

void SessionService::set_release_folders(std::vector<std::filesystem::path> folders) {
  releases_.set_folders(std::move(folders));
}

void SessionService::log_link_path_later(const asio::any_io_executor& loop,
                                         const std::string& device, const app::Peer& peer,
                                         const std::string& moment) {
  peers::log_link_path_later(loop, parts_.workers.slow.get_executor(), device,
                             {peer.address, peer.port}, moment);
}

asio::awaitable<void> SessionService::run(std::shared_ptr<ClientConnection> connection) {
  auto& config = parts_.config;
  const auto loop = co_await asio::this_coro::executor;
  const std::string peer = connection->peer_text();
  const std::string address =
      connection->peer().address.empty() ? "unknown" : connection->peer().address;
  std::string device = "unauthenticated";
  std::optional<Clock::time_point> session_start;
  std::shared_ptr<ClientRecord> record;
  std::exception_ptr outcome;
  std::optional<std::string> rejection;

  try {
    AuthResult auth = co_await authenticate(*connection);
    device = auth.device;
    record = std::make_shared<ClientRecord>();
    record->connection = connection;
    record->device = auth.device;
    record->peer = connection->peer();
    record->video_codec = auth.codec;
    record->features = auth.features;
    spdlog::info("Authenticated client {} v{} from {} using {}", device, auth.version_code, peer,
                 auth.codec);
    log_link_path_later(loop, device, connection->peer(), "connected");
    auth_throttle_.record_success(address);
    app::record_access(config.root, "connected", connection->peer(),
                       device + " using " + auth.codec);
    session_start = Clock::now();
    co_await send_update(*connection, auth.update.get());
    auth.update.reset();  // the session holds no reference to the package
    parts_.clients.add(record);
    co_await run_tasks(*record);
  } catch (const AuthRejected& rejected) {
    rejection = rejected.what();
  } catch (...) {
    outcome = std::current_exception();
  }

  if (rejection) {
    spdlog::warn("Rejected client {}: {}", peer, *rejection);
    const double block = auth_throttle_.record_failure(address);
    app::record_access(config.root, "rejected", connection->peer(),
                       app::cut_code_points(*rejection, 200));
    if (block > 0) {
      spdlog::warn("Blocking {} for {:.0f} seconds after repeated failures", address, block);
      app::record_access(config.root, "blocked", connection->peer(),
                         fmt::format("for {}s", rounded_seconds(block)));
    }
    const auto reply = public_auth_error(*rejection);
    try {
      co_await connection->send_json_line(protocol::build_auth_error(reply.code, reply.message));
    } catch (...) {
    }
  } else if (outcome) {
    if (is_disconnect(outcome)) {
      const std::string message = error_message(outcome);
      spdlog::info("Client disconnected: {} ({}) \u2014 {}{}", device, peer, error_kind(outcome),
                   message.empty() ? "" : ": " + message);
      if (session_start) log_link_path_later(loop, device, connection->peer(), "disconnected");
    } else {
      app::log_error_details(spdlog::level::err, "Client error from " + peer, outcome);
    }
  }

  if (session_start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - *session_start).count();
    app::record_access(config.root, "disconnected", connection->peer(),
                       fmt::format("{} after {}s", device, std::max(0L, rounded_seconds(seconds))));
  }
  if (record) parts_.clients.remove(record);
  co_await connection->close_gracefully(CLOSE_LIMIT);
}

asio::awaitable<SessionService::AuthResult> SessionService::authenticate(
    ClientConnection& connection) {
  auto& config = parts_.config;
  auto& environment = parts_.environment;
  auto& workers = parts_.workers;
  const std::string address =
      connection.peer().address.empty() ? "unknown" : connection.peer().address;
  if (const double blocked = auth_throttle_.blocked_for(address); blocked > 0) {
    const long left = rounded_seconds(blocked);
    app::record_access(config.root, "blocked", connection.peer(),
                       fmt::format("{}s remaining", left));
    throw AuthRejected(fmt::format("too many failed attempts; try again in {} seconds", left));
  }

  const std::string nonce = protocol::new_nonce();
  // The screen and the monitor list come from the display system: blocking calls.
  const auto [width, height] = co_await run_blocking(workers.latency, environment.desktop_size);
  std::vector<std::string> host_codecs{"jpeg"};
  // [h264] The first encoder probe may take seconds: keep it off the loop.
  if (co_await run_blocking(workers.slow, environment.h264_available))
    host_codecs.insert(host_codecs.begin(), "h264");

  protocol::HelloMessage hello;
  hello.nonce = nonce;
  hello.host = environment.host_name();
  hello.width = width;
  hello.height = height;
  hello.fingerprint = config.certificate_fingerprint();
  hello.video_codecs = host_codecs;
  hello.monitors = co_await run_blocking(workers.latency, environment.monitors);
  co_await connection.send_json_line(protocol::build_hello(hello));

  // Each member is read at the step that uses it, so whatever a later member
  // holds, an earlier step's rejection still gets its delay, record and reply.
  const protocol::Json line = co_await connection.read_json_line(AUTH_LINE_LIMIT);
  const auto credentials = protocol::read_auth_credentials(line);
  if (!credentials.protocol_matches()) throw AuthRejected("protocol mismatch");

  std::string server_proof;
  if (credentials.auth_mode == "tailscale") {
    if (credentials.platform != "android" && credentials.platform != "windows") {
      co_await sleep_for(FAILED_PROOF_DELAY);
      throw AuthRejected("Tailscale client platform rejected");
    }
    const auto identity = co_await run_blocking(workers.slow, [&] {
      return environment.tailscale_identity(address, std::set<std::string>{credentials.platform});
    });
    if (!identity) {
      co_await sleep_for(FAILED_PROOF_DELAY);
      throw AuthRejected("Tailscale device identity rejected");
    }
    trusted_peers_.remember(*identity);
    spdlog::info("Auto-authenticated Tailscale peer {} ({})", identity->hostname,
                 identity->stable_id);
  } else if (credentials.auth_mode == "pairing") {
    auto answer = protocol::answer_client_proof(config, nonce, credentials.proof);
    if (!answer) {
      co_await sleep_for(FAILED_PROOF_DELAY);
      throw AuthRejected("authentication failed");
    }
    server_proof = std::move(*answer);
  } else {
    throw AuthRejected("unsupported authentication mode");
  }

  const auto auth = protocol::read_auth_details(line);
  AuthResult result;
  result.device = auth.device;
  result.version_code = auth.version_code;
  const bool wants_h264 = std::find(auth.video_codecs.begin(), auth.video_codecs.end(), "h264") !=
                          auth.video_codecs.end();
  result.codec = wants_h264 && host_codecs.front() == "h264" ? "h264" : "jpeg";
  if (result.codec == "h264") {
    if (const double forced = parts_.h264_circuit.forced_for(result.device); forced > 0) {
      result.codec = "jpeg";
      spdlog::warn("H.264 circuit open for {}; forcing JPEG for another {:.0f}s", result.device,
                   forced);
    }
  }
  spdlog::info("Client metadata: {} app={}", result.device, auth.app_version);
  if (auth.previous_disconnect) {
    spdlog::warn("{}", protocol::previous_disconnect_message(result.device, auth.app_version,
                                                             *auth.previous_disconnect));
  }
  result.features = auth.features;
  // Checked at every handshake (read again whenever the files change), so a
  // package dropped in place needs no restart.
  auto release = co_await run_blocking(workers.slow, [this] { return releases_.current(); });
  if (release && release->offer.version_code > auth.version_code)
    result.update = std::move(release);

  protocol::AuthOkMessage ok;
  ok.host = hello.host;
  ok.host_version = std::string(app::HOST_VERSION);
  ok.width = width;
  ok.height = height;
  ok.fps = result.codec == "h264" ? 30 : config.fps;
  ok.video_codec = result.codec;
  ok.auth_mode = credentials.auth_mode;
  ok.server_proof = server_proof;
  if (result.update) ok.update = result.update->offer;
  co_await connection.send_json_line(protocol::build_auth_ok(ok));
  co_return result;
}

asio::awaitable<void> SessionService::run_tasks(ClientRecord& record) {
  auto& config = parts_.config;
  auto& workers = parts_.workers;
  auto executor = co_await asio::this_coro::executor;
  auto& connection = *record.connection;
  std::vector<std::string> names;
  std::vector<decltype(asio::co_spawn(executor, asio::awaitable<void>{}, asio::deferred))> tasks;
  auto add = [&](std::string name, asio::awaitable<void> task) {
    names.push_back(std::move(name));
    tasks.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
  };
  // File and device-media disk work may take long; input and clipboard must not wait behind it.
  SessionTransfers transfers(record.connection, record.device, workers.slow, parts_.device_requests,
                             config.root / "device-media");
  ClientSession session{connection, record.device, workers.latency, parts_.desktop, {}, transfers,
                        {}};
  const JpegStreamSettings jpeg{config.fps, config.max_width, config.jpeg_quality,
                                parts_.desktop.make_capturer, parts_.desktop.make_changes};
  add("client-input", receive_client_messages(session));
  // H.264 falls back to the JPEG stream on the same connection when the encoder fails.
  H264StreamContext h264;
  h264.max_width = config.max_width;
  h264.desktop_size = parts_.environment.desktop_size;
  h264.workers = &workers.slow;  // probing and stopping the encoder
  h264.make_capturer = parts_.desktop.make_capturer;
  h264.make_changes = parts_.desktop.make_changes;
  h264.run_jpeg = [&] { return stream_frames(connection, record.totals, jpeg, workers.latency); };
  if (record.video_codec == "h264") {
    add("client-video", stream_video(connection, record.totals, h264));
  } else {
    add("client-video", stream_frames(connection, record.totals, jpeg, workers.latency));
  }
  add("client-clipboard", stream_clipboard(session));
  add("client-keepalive", stream_keepalive(connection));
  if (record.features.contains("stats"))
    add("client-stats", stream_stats(connection, record.totals));

  auto [order, errors] =
      co_await asio::experimental::make_parallel_group(std::move(tasks))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The first task to end with an error is the one that made the group cancel the others.
  for (const std::size_t index : order) {
    if (!errors[index]) continue;
    app::log_error_details(
        spdlog::level::warn,
        fmt::format("Client task failed: {} for {} ({}) \u2014 {}", names[index], record.device,
                    connection.peer_text(), error_kind(errors[index])),
        errors[index]);
    std::rethrow_exception(errors[index]);
  }
}

}  // namespace tqr::host
