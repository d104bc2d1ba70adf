#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "app/config.h"
#include "host/remote_host.h"

namespace tqr::test {

// A real RemoteHost on its own loop thread whose configuration (certificate,
// pairing key) lives in a folder the test owns, so that a host stopped and
// started again on the same port is the same computer to a viewer.
class RealHost {
 public:
  RealHost(const std::filesystem::path& config_dir, int port) : config(config_dir) {
    config.port = port;
    host.emplace(config);
    host->allow_free_ports_for_tests();
    std::promise<void> listening;
    auto ready = listening.get_future();
    thread = std::thread([this, &listening] {
      boost::asio::co_spawn(io, host->serve(), [this](std::exception_ptr) { served.set_value(); });
      boost::asio::post(io, [&] { listening.set_value(); });
      io.run();
    });
    ready.wait();
    for (int i = 0; i < 500 && port_now() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~RealHost() { stop(); }

  std::uint16_t port_now() {
    std::packaged_task<std::uint16_t()> task([this] { return host->listening_port(); });
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }
  void stop() {
    if (!thread.joinable()) return;
    boost::asio::post(io, [this] { host->shutdown(); });
    served_future.wait_for(std::chrono::seconds(10));
    io.stop();
    thread.join();
    host.reset();
  }

  app::HostConfig config;
  boost::asio::io_context io;
  std::optional<host::RemoteHost> host;
  std::thread thread;
  std::promise<void> served;
  std::shared_future<void> served_future = served.get_future().share();
};

}  // namespace tqr::test
