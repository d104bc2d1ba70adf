#include "host/headless.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>

#include "app/log.h"
#include "host/remote_host.h"

namespace tqr::host {

int run_headless(app::HostConfig& config) {
  boost::asio::io_context io;
  int status = 0;
  {
    RemoteHost host(config);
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
