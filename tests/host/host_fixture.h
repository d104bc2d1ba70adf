#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <thread>

#include "app/config.h"
#include "app/log.h"
#include "host/remote_host.h"
#include "support/desktop/fake_desktop.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/user_key.h"

namespace tqr::test {

// A real RemoteHost on its own loop thread, listening on a free loopback-reachable
// port, with its configuration and logs in a temporary folder. Its desktop is
// the in-memory FakeDesktop unless a test about the desktop asks for the
// system's (and brings a display).
class HostFixture {
 public:
  enum class Desktop { fake, system };

  // `port` 0: a free port of the system's choice (the control port is then free too).
  // `before_serve` runs once the host exists and before serve() starts.
  explicit HostFixture(int configured_port = 0,
                       const std::function<void(host::RemoteHost&)>& before_serve = {},
                       Desktop desktop = Desktop::fake) {
    app::LogSettings log;
    log.file = dir.path() / "host.log";
    log.level = 10;
    app::setup_logging(log);
    config.emplace(dir.path());
    config->port = configured_port;
    host.emplace(
        *config, [this](const std::string& s) { last_status = s; },
        [this](std::size_t n) { client_counts.push_back(n); },
        desktop == Desktop::fake ? fake_desktop.factory() : host::DesktopFactory{});
    host->allow_free_ports_for_tests();
    if (before_serve) before_serve(*host);
    std::promise<void> listening;
    auto ready = listening.get_future();
    loop_thread = std::thread([this, &listening] {
      boost::asio::co_spawn(io, host->serve(), [this](std::exception_ptr e) {
        serve_error = e;
        if (on_served) on_served();
        served.set_value();
      });
      boost::asio::post(io, [&] { listening.set_value(); });
      io.run();
    });
    ready.wait();
    // serve() binds before its first suspension; poll briefly until the port is known.
    for (int i = 0; i < 500 && port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ~HostFixture() {
    stop();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
  }

  // Runs `f` on the loop thread and waits for it.
  template <class F>
  auto on_loop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }

  std::uint16_t port() {
    return listening_port.load()
               ? listening_port.load()
               : (listening_port = on_loop([this] { return host->listening_port(); }));
  }

  // Shuts the host down and waits until serve() has returned.
  void stop() {
    if (!loop_thread.joinable()) return;
    boost::asio::post(io, [this] { host->shutdown(); });
    served_future.wait_for(std::chrono::seconds(10));
    io.stop();
    loop_thread.join();
    host.reset();
  }

  // Polls the registry until it holds `n` clients (registration follows auth_ok).
  bool wait_for_clients(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (on_loop([this] { return host->client_count(); }) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<TestClient> connect() {
    return std::make_unique<TestClient>("127.0.0.1", port());
  }

  std::string log_text() const { return read_file(dir.path() / "host.log"); }
  std::string access_text() const { return read_file(dir.path() / "access.log"); }

  IsolatedUserKey user_key;
  TempDir dir;
  FakeDesktop fake_desktop;
  std::optional<app::HostConfig> config;
  boost::asio::io_context io;  // outlives the host, whose timers and sockets belong to it
  std::optional<host::RemoteHost> host;
  std::thread loop_thread;
  std::promise<void> served;
  std::shared_future<void> served_future = served.get_future().share();
  std::exception_ptr serve_error;
  // Runs on the loop thread the moment serve() has returned.
  std::function<void()> on_served;
  std::string last_status;
  std::vector<std::size_t> client_counts;
  std::atomic<std::uint16_t> listening_port{0};
};

}  // namespace tqr::test
