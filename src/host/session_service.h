#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/auth_throttle.h"
#include "host/update_offer.h"
#include "peers/trusted_peers.h"

namespace tqr::app {
class HostConfig;
struct Peer;
}  // namespace tqr::app

namespace tqr::host {

class ClientConnection;
class ClientRegistry;
class DeviceRequestTable;
class H264CircuitBreaker;
struct ClientRecord;
struct DesktopServices;
struct HostEnvironment;
struct WorkerPools;

// What the sessions reach of the host that owns them.
struct SessionParts {
  app::HostConfig& config;
  HostEnvironment& environment;
  WorkerPools& workers;
  ClientRegistry& clients;
  DesktopServices& desktop;
  DeviceRequestTable& device_requests;
  H264CircuitBreaker& h264_circuit;
};

// One client connection from the hello to its end: the authentication (with
// its throttle, trusted Tailscale peers and the headset app's update offer),
// the access record, the registry entry and the named tasks of an
// authenticated client, which end together. Loop thread only.
class SessionService {
 public:
  explicit SessionService(SessionParts parts);
  ~SessionService();
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // Runs a connection whose TLS handshake has completed until it ends, and
  // closes it. Every failure is logged here; nothing is thrown but
  // cancellation.
  boost::asio::awaitable<void> run(std::shared_ptr<ClientConnection> connection);

  // Where the headset app's release files are looked for, in order.
  void set_release_folders(std::vector<std::filesystem::path> folders);

 private:
  struct AuthResult;
  boost::asio::awaitable<AuthResult> authenticate(ClientConnection& connection);
  boost::asio::awaitable<void> run_tasks(ClientRecord& record);
  // Logs the Tailscale path to the peer in the background; returns at once.
  void log_link_path_later(const boost::asio::any_io_executor& loop, const std::string& device,
                           const app::Peer& peer, const std::string& moment);

  SessionParts parts_;
  AuthThrottle auth_throttle_;
  peers::TrustedPeerStore trusted_peers_;
  UpdateReleaseSource releases_;
};

}  // namespace tqr::host
