#include "host/headless.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>

#include "app/config.h"
#include "app/identity.h"
#include "app/log.h"
#include "host/remote_host.h"
#include "platform/console.h"

namespace tqr::host {

void print_pairing_details(std::ostream& out, const app::HostConfig& config, std::uint16_t port,
                           const std::vector<std::string>& addresses) {
  std::string joined;
  for (const auto& address : addresses) joined += (joined.empty() ? "" : ", ") + address;
  out << "Tarvok Quest Remote is running. To pair a headset, enter:\n"
      << "Addresses: " << (joined.empty() ? "none found" : joined) << '\n'
      << "Port: " << port << '\n'
      << "Fingerprint: " << config.certificate_fingerprint() << '\n'
      << "Pairing key: " << config.pairing_key() << '\n';
  out.flush();
}

int run_headless(app::HostConfig& config) {
  boost::asio::io_context io;
  int status = 0;
  {
    // Only a person at a console sees the key; a redirected output could keep it in a file.
    const bool console = platform::stdout_is_console();
    const RemoteHost* listening = nullptr;
    bool printed = false;
    RemoteHost host(config, [&](const std::string&) {
      // The status changes once the listener is open: that is when the details hold.
      if (!console || printed || !listening || listening->listening_port() == 0) return;
      printed = true;
      try {
        print_pairing_details(std::cout, config, listening->listening_port(),
                              app::local_ipv4_addresses());
      } catch (const std::exception& error) {
        spdlog::warn("Could not show the pairing details: {}", error.what());
      }
    });
    listening = &host;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) host.shutdown();
    });
    boost::asio::co_spawn(io, host.serve(), [&](std::exception_ptr error) {
      signals.cancel();
      if (!error) return;
      status = 1;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        app::log_error_details(spdlog::level::err, "The host could not be started", e);
        std::cerr << e.what() << '\n';
      }
    });
    io.run();
  }
  return status;
}

}  // namespace tqr::host
