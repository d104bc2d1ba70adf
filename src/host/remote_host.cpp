#include "host/remote_host.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <set>

#include "app/config.h"
#include "app/log.h"
#include "app/text.h"
#include "host/blocking.h"
#include "host/client_connection.h"
#include "host/client_record.h"
#include "host/client_registry.h"
#include "host/control_port.h"
#include "host/desktop_services.h"
#include "host/device_media_service.h"
#include "host/file_transfer.h"
#include "host/h264_circuit_breaker.h"
#include "host/host_environment.h"
#include "host/session_service.h"
#include "host/timing.h"
#include "platform/listener.h"
#include "platform/memory.h"

namespace tqr::host {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto TLS_HANDSHAKE_LIMIT = std::chrono::seconds(8);
constexpr int RELEASE_MEMORY_EVERY = 64;  // connections ended between two memory releases

}  // namespace

struct RemoteHost::Impl {
  Impl(app::HostConfig& config, StatusCallback status, ClientsCallback clients_changed,
       const DesktopFactory& desktop_factory)
      : config(config),
        status_callback(std::move(status)),
        environment(default_host_environment()),
        desktop(desktop_factory),
        clients(std::move(clients_changed)),
        device_media(clients, [this] { return environment.host_name(); }),
        files(clients, workers.slow),
        sessions(SessionParts{config, environment, workers, clients, desktop,
                              device_media.requests(), h264_circuit}) {
    clients.on_work_finished = [this] { work_finished(); };
  }

  void report_status(const std::string& text) {
    if (status_callback) status_callback(text);
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> run_connection(tcp::socket socket);
  void work_finished();
  void open_control_listener(RemoteHost& host);

  app::HostConfig& config;
  StatusCallback status_callback;
  HostEnvironment environment;
  WorkerPools workers;
  bool free_ports_allowed = false;  // tests: port 0 means free ports

  DesktopServices desktop;
  ClientRegistry clients;
  H264CircuitBreaker h264_circuit;
  DeviceMediaService device_media;
  FileTransferService files;
  SessionService sessions;

  std::optional<asio::any_io_executor> loop;
  std::unique_ptr<ControlListener> control_server;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> stop_signal;
  std::optional<asio::steady_timer> drained_signal;
  std::uint16_t port = 0;

  // Every open connection, authenticated or not, so shutdown can close them all.
  std::set<std::shared_ptr<ClientConnection>> connections;
  int ended_since_release = 0;
  std::atomic<bool> memory_release_pending{false};  // set on the loop, cleared on a worker
};

RemoteHost::RemoteHost(app::HostConfig& config, StatusCallback status_callback,
                       ClientsCallback clients_callback, const DesktopFactory& desktop)
    : impl_(std::make_unique<Impl>(config, std::move(status_callback), std::move(clients_callback),
                                   desktop)) {}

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
  impl_->sessions.set_release_folders(std::move(folders));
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
  try {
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
  } catch (...) {
    // Nothing may stay tied to this loop: shutdown() or a later serve() on
    // another loop would reach it after the loop is gone.
    self.control_server.reset();
    self.acceptor.reset();
    self.ssl.reset();
    self.stop_signal.reset();
    self.loop.reset();
    self.port = 0;
    throw;
  }

  std::string endpoints;
  for (const auto& address : self.environment.local_addresses()) {
    if (!endpoints.empty()) endpoints += ", ";
    endpoints += address + ":" + std::to_string(self.port);
  }
  self.report_status("Listening \u2014 " +
                     (endpoints.empty() ? std::string("0.0.0.0") : endpoints));
  spdlog::info("Listening on {}",
               endpoints.empty() ? "0.0.0.0:" + std::to_string(self.port) : endpoints);

  // The screen is read and the encoders probed now rather than by the first
  // client's greeting, which would otherwise wait up to a second for them.
  asio::post(self.workers.latency, [&environment = self.environment] {
    try {
      environment.desktop_size();
      environment.monitors();
    } catch (const std::exception& e) {
      spdlog::debug("Screen not read at start: {}", e.what());
    }
  });
  asio::post(self.workers.slow, [&environment = self.environment] {
    try {
      environment.h264_available();
    } catch (const std::exception& e) {
      spdlog::debug("Encoders not probed at start: {}", e.what());
    }
  });

  asio::co_spawn(executor, self.accept_loop(), [](std::exception_ptr error) {
    if (error) app::log_error_details(spdlog::level::err, "Listener stopped", error);
  });

  co_await self.stop_signal->async_wait(asio::as_tuple(asio::use_awaitable));

  // Whatever stopped the wait, stop accepting and let every connection finish its clean-up.
  boost::system::error_code ignored;
  if (self.acceptor) self.acceptor->close(ignored);
  if (self.control_server) self.control_server->close();
  for (const auto& connection : self.connections) connection->close();
  while (self.clients.open_work() > 0) {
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
  for (const auto& record : self.clients.snapshot()) record->connection->close();
}

void RemoteHost::Impl::work_finished() {
  const std::size_t open = clients.open_work();
  if (open == 0 && drained_signal) drained_signal->cancel();
  // After a burst of connections (a flood of half-open ones, say) the allocator
  // would keep the freed memory: give it back once they are gone, and every so
  // often while connections keep ending, one release at a time on a worker.
  if ((open == 0 || ++ended_since_release >= RELEASE_MEMORY_EVERY) &&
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
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    clients.work_started();
    asio::co_spawn(co_await asio::this_coro::executor, run_connection(std::move(socket)),
                   [this](std::exception_ptr error) {
                     if (error)
                       app::log_error_details(spdlog::level::err, "Connection task failed", error);
                     clients.work_finished();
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
    co_await sessions.run(connection);
  } else {
    connection->close();
  }
  connections.erase(connection);
}

// --- What the control port and the desktop application call -----------------

void RemoteHost::Impl::open_control_listener(RemoteHost& host) {
  // A configured port 0 (a free port of the system's choice) gets a free control port too.
  const auto control_port = static_cast<std::uint16_t>(config.port == 0 ? 0 : config.port + 1);
  try {
    control_server = std::make_unique<ControlListener>(
        *loop, control_port,
        [&host, this](tcp::socket& socket) {
          return answer_local_control(socket, host, config.control_token);
        },
        [this] { clients.work_started(); }, [this] { clients.work_finished(); });
    spdlog::info("Local device control listening on 127.0.0.1:{}", control_server->port());
  } catch (const boost::system::system_error& error) {
    control_server.reset();
    spdlog::warn("Local device control is unavailable: {}", error.code().message());
  }
}

asio::awaitable<std::size_t> RemoteHost::send_file_to_clients(
    std::filesystem::path path, std::function<void(std::uint64_t, std::uint64_t)> progress) {
  return impl_->files.send_to_clients(std::move(path), std::move(progress));
}

std::future<std::size_t> RemoteHost::submit_send_file_to_clients(const asio::any_io_executor& loop,
                                                                 std::filesystem::path path) {
  return asio::co_spawn(loop, send_file_to_clients(std::move(path)), asio::use_future);
}

asio::awaitable<Json> RemoteHost::request_device_media(std::string action, std::string device,
                                                       std::int64_t duration_ms) {
  return impl_->device_media.request(std::move(action), std::move(device), duration_ms);
}

std::optional<Json> RemoteHost::device_request_status(const std::string& id) const {
  return impl_->device_media.status(id);
}

Json RemoteHost::force_jpeg(const std::string& device, std::int64_t duration_seconds,
                            bool reconnect) {
  const std::string name = app::cut_code_points(device, 80);
  if (name.empty()) throw ControlError("device is required");
  const std::int64_t seconds =
      std::clamp<std::int64_t>(duration_seconds == 0 ? 3600 : duration_seconds, 300, 3600);
  impl_->h264_circuit.force(name, static_cast<double>(seconds));
  int closed = 0;
  if (reconnect) {
    for (const auto& client : client_snapshot()) {
      if (client->video_codec == "h264" && same_device(client->device, name)) {
        client->connection->close();
        ++closed;
      }
    }
  }
  Json response = Json::object();
  response["ok"] = true;
  response["device"] = name;
  response["forced_for"] = seconds;
  response["reconnecting"] = closed;
  return response;
}

Json RemoteHost::client_list() const {
  Json clients = Json::array();
  for (const auto& client : client_snapshot()) {
    Json features = Json::array();
    for (const auto& feature : client->features) features.push_back(feature);  // a sorted set
    Json item = Json::object();
    item["device"] = client->device;
    item["video_codec"] = client->video_codec;
    item["features"] = std::move(features);
    clients.push_back(std::move(item));
  }
  return clients;
}

std::vector<std::shared_ptr<ClientRecord>> RemoteHost::client_snapshot() const {
  return impl_->clients.snapshot();
}
WorkerPools& RemoteHost::workers() {
  return impl_->workers;
}
HostEnvironment& RemoteHost::environment() {
  return impl_->environment;
}
std::uint16_t RemoteHost::control_port() const {
  return impl_->control_server ? impl_->control_server->port() : 0;
}

}  // namespace tqr::host
