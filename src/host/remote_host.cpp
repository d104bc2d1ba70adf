#include "host/remote_host.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <list>
#include <optional>
#include <set>

#include "app/access_record.h"
#include "app/config.h"
#include "app/log.h"
#include "app/text.h"
#include "app/version.h"
#include "host/auth_throttle.h"
#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/client_tasks.h"
#include "host/control_port.h"
#include "host/desktop_services.h"
#include "host/device_media.h"
#include "host/file_transfer.h"
#include "host/h264_circuit_breaker.h"
#include "host/h264_stream.h"
#include "host/host_environment.h"
#include "host/jpeg_stream.h"
#include "host/update_offer.h"
#include "peers/link_path.h"
#include "peers/tailscale.h"
#include "peers/trusted_peers.h"
#include "platform/listener.h"
#include "platform/memory.h"
#include "protocol/handshake.h"
#include "protocol/proof.h"

namespace tqr::host {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto TLS_HANDSHAKE_LIMIT = std::chrono::seconds(8);
constexpr auto AUTH_LINE_LIMIT = std::chrono::seconds(10);
constexpr auto FAILED_PROOF_DELAY = std::chrono::seconds(1);
constexpr auto CLOSE_LIMIT = std::chrono::seconds(1);
constexpr int RELEASE_MEMORY_EVERY = 64;  // connections ended between two memory releases

// An authentication rejection, carrying its internal reason.
class AuthRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AuthResult {
  std::string device;
  std::int64_t version_code = 0;
  std::string codec;
  std::set<std::string> features;
  std::shared_ptr<const UpdateRelease> update;  // offered in auth_ok, sent before anything else
};

long rounded_seconds(double seconds) {
  return std::lround(std::nearbyint(seconds));
}

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

struct RemoteHost::Impl {
  Impl(app::HostConfig& config, StatusCallback status, ClientsCallback clients)
      : config(config),
        status_callback(std::move(status)),
        clients_callback(std::move(clients)),
        environment(default_host_environment()),
        trusted_peers(config.root) {}

  // Logs the Tailscale path to the peer in the background; returns at once.
  void log_link_path_later(const std::string& device, const app::Peer& peer,
                           const std::string& moment) {
    if (!loop) return;
    peers::log_link_path_later(*loop, workers.slow.get_executor(), device,
                               {peer.address, peer.port}, moment);
  }

  void report_status(const std::string& text) {
    if (status_callback) status_callback(text);
  }
  void report_clients() {
    if (clients_callback) clients_callback(clients.size());
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> run_connection(tcp::socket socket);
  asio::awaitable<void> handle_client(std::shared_ptr<ClientConnection> connection);
  asio::awaitable<AuthResult> authenticate(ClientConnection& connection);
  asio::awaitable<void> run_tasks(ClientRecord& record);
  void connection_finished();

  app::HostConfig& config;
  StatusCallback status_callback;
  ClientsCallback clients_callback;
  HostEnvironment environment;
  WorkerPools workers;
  bool free_ports_allowed = false;  // tests: port 0 means free ports

  AuthThrottle auth_throttle;
  H264CircuitBreaker h264_circuit;
  peers::TrustedPeerStore trusted_peers;
  UpdateReleaseSource releases{default_release_folders()};
  DesktopServices desktop;
  std::optional<asio::any_io_executor> loop;

  // Files, device media and the control port (file_transfer.h, device_media.h, control_port.h).
  // The request table is shared with the workers that store media, under its own lock.
  mutable DeviceRequestTable device_requests;
  std::unique_ptr<ControlListener> control_server;
  void open_control_listener(RemoteHost& host);

  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> stop_signal;
  std::optional<asio::steady_timer> drained_signal;
  std::uint16_t port = 0;

  // Authenticated clients in authentication order.
  std::list<std::shared_ptr<ClientRecord>> clients;
  // Every open connection, authenticated or not, so shutdown can close them all.
  std::set<std::shared_ptr<ClientConnection>> connections;
  std::size_t open_connections = 0;
  int ended_since_release = 0;
  std::atomic<bool> memory_release_pending{false};  // set on the loop, cleared on a worker
};

RemoteHost::RemoteHost(app::HostConfig& config, StatusCallback status_callback,
                       ClientsCallback clients_callback)
    : impl_(std::make_unique<Impl>(config, std::move(status_callback),
                                   std::move(clients_callback))) {}

RemoteHost::~RemoteHost() {
  impl_->workers.join();
}

std::optional<std::string> host_port_problem(std::int64_t port) {
  constexpr std::int64_t LOWEST = 1;
  constexpr std::int64_t HIGHEST = 65535;
  if (port < LOWEST || port > HIGHEST)
    return fmt::format("port {} is outside {}..{}", port, LOWEST, HIGHEST);
  if (port + 1 > HIGHEST)
    return fmt::format("port {} leaves its local control port {} outside {}..{}", port, port + 1,
                       LOWEST, HIGHEST);
  return std::nullopt;
}

void RemoteHost::allow_free_ports_for_tests() {
  impl_->free_ports_allowed = true;
}

void RemoteHost::set_release_folders(std::vector<std::filesystem::path> folders) {
  impl_->releases.set_folders(std::move(folders));
}

std::uint16_t RemoteHost::listening_port() const {
  return impl_->port;
}
std::size_t RemoteHost::client_count() const {
  return impl_->clients.size();
}

asio::ssl::context make_ssl_context(const app::HostConfig& config) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3);
  context.use_certificate_chain_file(config.cert_path.string());
  context.use_private_key_file(config.key_path.string(), asio::ssl::context::pem);
  context.set_verify_mode(asio::ssl::verify_none);
  return context;
}

asio::awaitable<void> RemoteHost::serve() {
  auto& self = *impl_;
  const auto executor = co_await asio::this_coro::executor;
  // A port outside the range would otherwise be cut to 16 bits and the host
  // would listen somewhere nobody looks (70000 becomes 4464).
  if (!(self.free_ports_allowed && self.config.port == 0)) {
    if (const auto problem = host_port_problem(self.config.port))
      throw std::invalid_argument(*problem);
  }
  self.loop = executor;
  self.stop_signal.emplace(executor, Clock::time_point::max());
  self.ssl.emplace(make_ssl_context(self.config));

  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(),
                               static_cast<std::uint16_t>(self.config.port));
  acceptor.open(endpoint.protocol());
  if (const auto ec =
          platform::prepare_listener(static_cast<std::intptr_t>(acceptor.native_handle())))
    throw boost::system::system_error(boost::system::error_code(ec));
  acceptor.bind(endpoint);
  acceptor.listen();
  self.port = acceptor.local_endpoint().port();
  self.acceptor.emplace(std::move(acceptor));
  self.open_control_listener(*this);

  std::string endpoints;
  for (const auto& address : self.environment.local_addresses()) {
    if (!endpoints.empty()) endpoints += ", ";
    endpoints += address + ":" + std::to_string(self.port);
  }
  self.report_status("Listening \u2014 " +
                     (endpoints.empty() ? std::string("0.0.0.0") : endpoints));
  spdlog::info("Listening on {}",
               endpoints.empty() ? "0.0.0.0:" + std::to_string(self.port) : endpoints);

  asio::co_spawn(executor, self.accept_loop(), [](std::exception_ptr error) {
    if (error) app::log_error_details(spdlog::level::err, "Listener stopped", error);
  });

  co_await self.stop_signal->async_wait(asio::as_tuple(asio::use_awaitable));

  // Whatever stopped the wait, stop accepting and let every connection finish its clean-up.
  boost::system::error_code ignored;
  if (self.acceptor) self.acceptor->close(ignored);
  if (self.control_server) self.control_server->close();
  for (const auto& connection : self.connections) connection->close();
  while (self.open_connections > 0) {
    self.drained_signal.emplace(executor, Clock::time_point::max());
    co_await self.drained_signal->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  self.drained_signal.reset();
  self.control_server.reset();
  self.stop_signal.reset();
  self.acceptor.reset();
  self.port = 0;
  self.report_status("Stopped");
}

void RemoteHost::shutdown() {
  auto& self = *impl_;
  if (self.stop_signal) self.stop_signal->cancel();
  boost::system::error_code ignored;
  if (self.acceptor) self.acceptor->close(ignored);
  if (self.control_server) self.control_server->close();
  for (const auto& record : self.clients) record->connection->close();
}

void RemoteHost::Impl::connection_finished() {
  --open_connections;
  if (open_connections == 0 && drained_signal) drained_signal->cancel();
  // After a burst of connections (a flood of half-open ones, say) the allocator
  // would keep the freed memory: give it back once they are gone, and every so
  // often while connections keep ending, one release at a time on a worker.
  if ((open_connections == 0 || ++ended_since_release >= RELEASE_MEMORY_EVERY) &&
      !memory_release_pending.exchange(true)) {
    ended_since_release = 0;
    asio::post(workers.slow, [this] {
      platform::release_free_memory();
      memory_release_pending = false;
    });
  }
}

asio::awaitable<void> RemoteHost::Impl::accept_loop() {
  while (acceptor && acceptor->is_open()) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) break;
    if (ec) {
      // Out of descriptors or a connection reset before accept: keep serving the others.
      spdlog::debug("Accept failed: {}", ec.message());
      co_await pause(std::chrono::milliseconds(50));
      continue;
    }
    ++open_connections;
    asio::co_spawn(co_await asio::this_coro::executor, run_connection(std::move(socket)),
                   [this](std::exception_ptr error) {
                     if (error)
                       app::log_error_details(spdlog::level::err, "Connection task failed", error);
                     connection_finished();
                   });
  }
}

asio::awaitable<void> RemoteHost::Impl::run_connection(tcp::socket socket) {
  auto connection = std::make_shared<ClientConnection>(TlsStream(std::move(socket), *ssl));
  connections.insert(connection);
  // Small messages (ping echoes, keepalives, status reports) must leave at once.
  boost::system::error_code ec;
  connection->stream().next_layer().set_option(tcp::no_delay(true), ec);
  if (ec) spdlog::debug("Could not disable Nagle for {}", connection->peer_text());

  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(TLS_HANDSHAKE_LIMIT);
  auto handshake =
      co_await (connection->stream().async_handshake(asio::ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  const bool secured = handshake.index() == 0 && !std::get<0>(std::get<0>(handshake));
  if (secured) {
    co_await handle_client(connection);
  } else {
    connection->close();
  }
  connections.erase(connection);
}

std::string error_kind(const std::exception_ptr& error);
bool is_disconnect(const std::exception_ptr& error);
std::string error_message(const std::exception_ptr& error);

asio::awaitable<void> RemoteHost::Impl::handle_client(
    std::shared_ptr<ClientConnection> connection) {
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
    log_link_path_later(device, connection->peer(), "connected");
    auth_throttle.record_success(address);
    app::record_access(config.root, "connected", connection->peer(),
                       device + " using " + auth.codec);
    session_start = Clock::now();
    co_await send_update(*connection, auth.update.get());
    auth.update.reset();  // the session holds no reference to the package
    clients.push_back(record);
    report_clients();
    co_await run_tasks(*record);
  } catch (const AuthRejected& rejected) {
    rejection = rejected.what();
  } catch (...) {
    outcome = std::current_exception();
  }

  if (rejection) {
    spdlog::warn("Rejected client {}: {}", peer, *rejection);
    const double block = auth_throttle.record_failure(address);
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
      if (session_start) log_link_path_later(device, connection->peer(), "disconnected");
    } else {
      app::log_error_details(spdlog::level::err, "Client error from " + peer, outcome);
    }
  }

  if (session_start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - *session_start).count();
    app::record_access(config.root, "disconnected", connection->peer(),
                       fmt::format("{} after {}s", device, std::max(0L, rounded_seconds(seconds))));
  }
  if (record) {
    clients.remove(record);
    report_clients();
  }
  co_await connection->close_gracefully(CLOSE_LIMIT);
}

asio::awaitable<AuthResult> RemoteHost::Impl::authenticate(ClientConnection& connection) {
  const std::string address =
      connection.peer().address.empty() ? "unknown" : connection.peer().address;
  if (const double blocked = auth_throttle.blocked_for(address); blocked > 0) {
    const long left = rounded_seconds(blocked);
    app::record_access(config.root, "blocked", connection.peer(),
                       fmt::format("{}s remaining", left));
    throw AuthRejected(fmt::format("too many failed attempts; try again in {} seconds", left));
  }

  const std::string nonce = protocol::new_nonce();
  // The screen and the monitor list come from the display system: blocking calls.
  const auto [width, height] =
      co_await run_blocking(workers.latency, [this] { return environment.desktop_size(); });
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
  hello.monitors =
      co_await run_blocking(workers.latency, [this] { return environment.monitors(); });
  co_await connection.send_json_line(protocol::build_hello(hello));

  // Each member is read at the step that uses it, so whatever a later member
  // holds, an earlier step's rejection still gets its delay, record and reply.
  const protocol::Json line = co_await connection.read_json_line(AUTH_LINE_LIMIT);
  const auto credentials = protocol::read_auth_credentials(line);
  if (!credentials.protocol_matches()) throw AuthRejected("protocol mismatch");

  std::string server_proof;
  if (credentials.auth_mode == "tailscale") {
    if (credentials.platform != "android" && credentials.platform != "windows") {
      co_await pause(FAILED_PROOF_DELAY);
      throw AuthRejected("Tailscale client platform rejected");
    }
    const auto identity = co_await run_blocking(workers.slow, [&] {
      return environment.tailscale_identity(address, std::set<std::string>{credentials.platform});
    });
    if (!identity) {
      co_await pause(FAILED_PROOF_DELAY);
      throw AuthRejected("Tailscale device identity rejected");
    }
    trusted_peers.remember(*identity);
    spdlog::info("Auto-authenticated Tailscale peer {} ({})", identity->hostname,
                 identity->stable_id);
  } else if (credentials.auth_mode == "pairing") {
    auto answer = protocol::answer_client_proof(config, nonce, credentials.proof);
    if (!answer) {
      co_await pause(FAILED_PROOF_DELAY);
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
    if (const double forced = h264_circuit.forced_for(result.device); forced > 0) {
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
  auto release = co_await run_blocking(workers.slow, [this] { return releases.current(); });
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

asio::awaitable<void> RemoteHost::Impl::run_tasks(ClientRecord& record) {
  auto executor = co_await asio::this_coro::executor;
  auto& connection = *record.connection;
  std::vector<std::string> names;
  std::vector<decltype(asio::co_spawn(executor, asio::awaitable<void>{}, asio::deferred))> tasks;
  auto add = [&](std::string name, asio::awaitable<void> task) {
    names.push_back(std::move(name));
    tasks.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
  };
  // File and device-media disk work may take long; input and clipboard must not wait behind it.
  SessionTransfers transfers(record.connection, record.device, workers.slow, device_requests,
                             config.root / "device-media");
  ClientSession session{connection, record.device, workers.latency, desktop, {}, &transfers, {}};
  const JpegStreamSettings jpeg{config.fps, config.max_width, config.jpeg_quality};
  add("client-input", handle_input(session));
  // H.264 falls back to the JPEG stream on the same connection when the encoder fails.
  H264StreamContext h264;
  h264.max_width = config.max_width;
  h264.desktop_size = environment.desktop_size;
  h264.workers = &workers.slow;  // probing and stopping the encoder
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

// --- Files, device media and the control port ---------------------------------

void RemoteHost::Impl::open_control_listener(RemoteHost& host) {
  // A configured port 0 (a free port of the system's choice) gets a free control port too.
  const auto control_port = static_cast<std::uint16_t>(config.port == 0 ? 0 : config.port + 1);
  try {
    control_server = std::make_unique<ControlListener>(
        *loop, control_port,
        [&host](tcp::socket& socket) { return host.handle_local_control(socket); },
        [this] { ++open_connections; }, [this] { connection_finished(); });
    spdlog::info("Local device control listening on 127.0.0.1:{}", control_server->port());
  } catch (const boost::system::system_error& error) {
    control_server.reset();
    spdlog::warn("Local device control is unavailable: {}", error.code().message());
  }
}

std::vector<std::shared_ptr<ClientRecord>> RemoteHost::client_snapshot() const {
  return {impl_->clients.begin(), impl_->clients.end()};
}
WorkerPools& RemoteHost::workers() {
  return impl_->workers;
}
HostEnvironment& RemoteHost::environment() {
  return impl_->environment;
}

RemoteHost::SenderScope::SenderScope(RemoteHost& host) : host_(host) {
  ++host_.impl_->open_connections;
}
RemoteHost::SenderScope::~SenderScope() {
  host_.impl_->connection_finished();
}
DeviceRequestTable& RemoteHost::device_requests() const {
  return impl_->device_requests;
}
H264CircuitBreaker& RemoteHost::h264_circuit() {
  return impl_->h264_circuit;
}
const app::HostConfig& RemoteHost::config() const {
  return impl_->config;
}
std::string RemoteHost::host_name() const {
  return impl_->environment.host_name();
}
std::uint16_t RemoteHost::control_port() const {
  return impl_->control_server ? impl_->control_server->port() : 0;
}

}  // namespace tqr::host
