#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tqr::app {
class HostConfig;
}

namespace tqr::host {

// The host service: a TLS listener on every IPv4 interface, the handshake and
// authentication of each client, and per authenticated client a group of named
// tasks that end together. Runs on one Boost.Asio event loop: every member but
// the constructor and destructor is called on that loop's thread; blocking work
// goes to the host's worker pool.
class RemoteHost {
 public:
  using StatusCallback = std::function<void(const std::string&)>;
  using ClientsCallback = std::function<void(std::size_t)>;

  // Nothing is opened yet. The callbacks run on the loop thread.
  RemoteHost(app::HostConfig& config, StatusCallback status_callback = {},
             ClientsCallback clients_callback = {});
  ~RemoteHost();
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  // Runs the listeners until shutdown(); returns once every connection has
  // finished its clean-up. Throws the system error when the TLS listener cannot
  // be opened. May be called again after it returned.
  boost::asio::awaitable<void> serve();

  // Stops the listeners and closes every client connection.
  void shutdown();

  // The port the TLS listener is bound to (useful with a configured port 0), or 0.
  std::uint16_t listening_port() const;
  std::size_t client_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tqr::host
