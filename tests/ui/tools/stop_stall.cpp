// Measures how long the window thread stands still while the host stops, with
// a busy host (headsets connected and streaming). Prints the longest gap
// between ticks of a 1 ms timer on the window thread, for the blocking stop
// the application used to make (HostThread::stop with its waits, called on
// the window thread) and for the application's Stop as it is now. Not a test:
// a figure for a person to read. Run under a display the host can capture.
//
//   stop_stall CONFIG_FOLDER [HEADSETS] [ROUNDS]
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "support/free_port.h"
#include "support/test_client.h"
#include "ui/desktop_app.h"
#include "ui/host_thread.h"
#include "ui/qt_events.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest gap between ticks of a 1 ms timer while `running` says so.
struct StallProbe {
  QTimer timer;
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  StallProbe() {
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
    timer.start();
  }
  void tick() {
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
  }
  void reset() {
    last = Clock::now();
    longest = {};
  }
  double ms() const { return std::chrono::duration<double, std::milli>(longest).count(); }
};

std::vector<std::unique_ptr<tqr::test::TestClient>> connect_headsets(tqr::app::HostConfig& config,
                                                                     int count) {
  std::vector<std::unique_ptr<tqr::test::TestClient>> headsets;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<tqr::test::TestClient>("127.0.0.1",
                                                          static_cast<std::uint16_t>(config.port));
    tqr::test::AuthOptions options;
    options.pairing_key = config.pairing_key();
    options.device = "Headset " + std::to_string(i + 1);
    if (client->authenticate(options)["type"] == "auth_ok") headsets.push_back(std::move(client));
  }
  return headsets;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stop_stall CONFIG_FOLDER [HEADSETS] [ROUNDS]\n");
    return 2;
  }
  const int headsets = argc > 2 ? std::stoi(argv[2]) : 3;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  tqr::app::HostConfig config(argv[1]);
  config.port = tqr::test::free_port_pair();
  double worst_blocking = 0, worst_now = 0;
  {
    tqr::ui::DesktopApp app(config, true, nullptr);
    StallProbe probe;
    auto listening = [&] { return app.status_value().rfind("Listening", 0) == 0; };
    for (int round = 0; round < rounds; ++round) {
      for (const bool blocking : {true, false}) {
        if (!tqr::test::wait_until(listening, 15000)) {
          std::fprintf(stderr, "the host does not listen: %s\n", app.status_value().c_str());
          return 1;
        }
        auto clients = connect_headsets(config, headsets);
        // Let the streams run a while, so the stop has work to end.
        tqr::test::run_events(1500);
        probe.reset();
        if (blocking) {
          // What "Stop" did before: the window thread waits for the shutdown
          // and for the host thread, up to 4 s each.
          app.host_thread().stop(true);
          probe.tick();
          tqr::test::run_events(50);
          worst_blocking = std::max(worst_blocking, probe.ms());
          std::printf(
              "round %d, blocking stop: longest window-thread stall %.1f ms (%zu headsets)\n",
              round + 1, probe.ms(), clients.size());
          tqr::test::run_events(300);
          app.start_host();
        } else {
          app.stop_host();
          tqr::test::wait_until([&] { return app.status_value() == "Stopped"; }, 20000);
          probe.tick();
          worst_now = std::max(worst_now, probe.ms());
          std::printf("round %d, Stop now: longest window-thread stall %.1f ms (%zu headsets)\n",
                      round + 1, probe.ms(), clients.size());
          app.start_host();
        }
        clients.clear();
      }
    }
    app.exit_app();
  }
  std::printf("worst over %d rounds: blocking stop %.1f ms, Stop now %.1f ms\n", rounds,
              worst_blocking, worst_now);
  return 0;
}
