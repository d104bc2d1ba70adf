#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/desktop_services.h"

namespace tqr::app {
class HostConfig;
}

namespace tqr::host {

struct ClientRecord;
struct HostEnvironment;
struct WorkerPools;

// Why `port` cannot be the host's port: it lies outside 1..65535, or its
// control port (port + 1) does. Names the port. nullopt when it can.
std::optional<std::string> host_port_problem(std::int64_t port);

// The host service: a TLS listener on every IPv4 interface and the loopback
// control port, the registry of authenticated clients, and the entry points the
// desktop application and the control port call. What happens on a connection
// is SessionService's (session_service.h); files going out are
// FileTransferService's (file_transfer.h), device media DeviceMediaService's
// (device_media_service.h): objects the host owns. Runs on one Boost.Asio event
// loop: every member but the constructor and destructor is called on that
// loop's thread; blocking work goes to the host's worker pools.
class RemoteHost {
 public:
  using StatusCallback = std::function<void(const std::string&)>;
  using ClientsCallback = std::function<void(std::size_t)>;

  // Nothing is opened yet. The callbacks run on the loop thread. `desktop`
  // makes the input injector, clipboard and capturers (the system's when not
  // given; tests that are not about the desktop hand in fakes).
  RemoteHost(app::HostConfig& config, StatusCallback status_callback = {},
             ClientsCallback clients_callback = {}, const DesktopFactory& desktop = {});
  ~RemoteHost();
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  // Runs the listeners until shutdown(); returns once every connection, and
  // every file or device request still being sent, has finished. Throws the
  // system error when the TLS listener cannot be opened, and
  // std::invalid_argument naming the port when the configured port is not one
  // (host_port_problem). May be called again after it returned.
  boost::asio::awaitable<void> serve();

  // Stops the listeners and closes every client connection.
  void shutdown();

  // Where the headset app's release files are looked for, in order; the
  // executable's folder and then its parent unless set. Loop thread.
  void set_release_folders(std::vector<std::filesystem::path> folders);

  // For tests: a configured port 0 then stands for free ports of the system's
  // choice, for both listeners. Otherwise port 0 is refused like any port
  // outside 1..65535. Call before serve().
  void allow_free_ports_for_tests();

  // The port the TLS listener is bound to (useful with free ports), or 0.
  std::uint16_t listening_port() const;
  std::size_t client_count() const;

  // --- Files, device media and the control port ------------------------------

  // Sends the file to every connected client, one after another in the order
  // they authenticated, and returns how many received it whole. A failure for
  // one client is logged and the next one follows. Throws "select a regular
  // file" or "file exceeds the 2 GiB safety limit" before sending anything.
  // A file that shrinks while it is sent ends the whole send with
  // protocol::FileTransferError. `progress` gets the bytes sent and the bytes to send in all (the
  // file's size times the clients), on the loop thread after each chunk.
  boost::asio::awaitable<std::size_t> send_file_to_clients(
      std::filesystem::path path,
      std::function<void(std::uint64_t sent, std::uint64_t total)> progress = {});
  // The same from any thread: runs it on `loop`, the host's event loop.
  std::future<std::size_t> submit_send_file_to_clients(const boost::asio::any_io_executor& loop,
                                                       std::filesystem::path path);

  // Asks the first matching client for a camera snapshot or a microphone clip
  // and returns the new request entry. Throws ControlError.
  boost::asio::awaitable<nlohmann::ordered_json> request_device_media(
      std::string action, std::string device = {}, std::int64_t duration_ms = 5000);
  // An entry of the request table; nullopt when it is not (or no longer) there.
  std::optional<nlohmann::ordered_json> device_request_status(const std::string& id) const;
  // Forces `device` onto JPEG for the duration (clamped to 300..3600 s); with
  // `reconnect`, closes its H.264 connections. Returns the control response.
  nlohmann::ordered_json force_jpeg(const std::string& device, std::int64_t duration_seconds,
                                    bool reconnect);
  // The connected clients for the "clients" command, in connection order.
  nlohmann::ordered_json client_list() const;
  // The port the control listener is bound to, or 0 when it is not open.
  std::uint16_t control_port() const;

  // --- For tests ----------------------------------------------------------------
  // The registry's clients (loop thread) and the worker pools.
  std::vector<std::shared_ptr<ClientRecord>> client_snapshot() const;
  WorkerPools& workers();
  // What the handshake asks the machine; tests replace parts that cannot
  // exist here (a Tailscale peer address). Before serve().
  HostEnvironment& environment();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tqr::host
