// The desktop application's figures with viewer windows open, on a private
// Xvfb display:
// - resident memory idle with the main window hidden, then with two viewer
//   windows each showing a 1920x1080 stream at 30 frames a second;
// - per picture, from its arrival at the window (the one-image slot) to the end
//   of its paint, median and 95th percentile, with both windows running.
// The two remote computers are scripted hosts in a child process (so their
// memory is not counted) sending pre-encoded full HD JPEG pictures paced at
// 30 a second; the application is the real DesktopApp with its own host running.
//
//   viewer_window_measure [SECONDS]      (release preset; default 15 seconds)
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "desktop_picture.h"
#include "protocol/messages.h"
#include "support/scripted_host.h"
#include "support/temp_dir.h"
#include "support/user_key.h"
#include "support/x11/xvfb.h"
#include "ui/desktop_app.h"
#include "ui/qt_start.h"
#include "ui/viewer_seam.h"
#include "ui/viewer_window.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* KEY = "MEASURE-VIEWER-WINDOWS";
constexpr int FPS = 30;

// Thirty full HD pictures of a desktop whose bright block moves, as JPEG.
std::vector<std::vector<unsigned char>> encoded_pictures() {
  const int width = 1920, height = 1080;
  std::vector<std::vector<unsigned char>> out;
  tjhandle handle = tjInitCompress();
  for (int i = 0; i < FPS; ++i) {
    auto rgb = tqr::bench::desktop_picture(width, height);
    for (int y = 400; y < 600; ++y)
      for (int x = i * 60; x < i * 60 + 200 && x < width; ++x) {
        auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        p[0] = 250, p[1] = 200, p[2] = 40;
      }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 75,
                TJFLAG_FASTDCT);
    out.emplace_back(jpeg, jpeg + size);
    tjFree(jpeg);
  }
  tjDestroy(handle);
  return out;
}

// The child: two hosts streaming until the parent ends it.
[[noreturn]] void serve_hosts(int ports_out) {
  const auto pictures = encoded_pictures();
  auto script = [&pictures](tqr::test::ScriptedConnection& conn) {
    try {
      conn.handshake();
      auto next = Clock::now();
      for (std::size_t i = 0;; ++i) {
        conn.send_message(tqr::protocol::MSG_FRAME, pictures[i % pictures.size()]);
        next += std::chrono::microseconds(1000000 / FPS);
        std::this_thread::sleep_until(next);
      }
    } catch (const std::exception&) {
      // The viewer hung up.
    }
  };
  tqr::test::ScriptedHost first(KEY, script), second(KEY, script);
  const std::string ports = std::to_string(first.port()) + " " + std::to_string(second.port());
  if (write(ports_out, ports.data(), ports.size()) < 0) std::_Exit(1);
  close(ports_out);
  for (;;) pause();
}

long resident_kb(const char* field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string name;
  long value = 0;
  std::string unit;
  while (status >> name) {
    if (name == field) {
      status >> value;
      return value;
    }
    std::getline(status, unit);
  }
  return 0;
}

// CPU seconds the calling thread has used (user and system).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the application's event loop for `ms` milliseconds, sleeping while
// there is nothing to do (the tests' helper polls, which would count as the
// window thread's work).
void run_loop(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  int ports_pipe[2];
  if (pipe(ports_pipe) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(ports_pipe[0]);
    serve_hosts(ports_pipe[1]);
  }
  close(ports_pipe[1]);
  char text[64] = {};
  if (read(ports_pipe[0], text, sizeof text - 1) <= 0) return 1;
  int port_a = 0, port_b = 0;
  std::sscanf(text, "%d %d", &port_a, &port_b);

  spdlog::set_level(spdlog::level::warn);
  tqr::test::XvfbDisplay display(2560, 1440);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  tqr::test::IsolatedUserKey user_key;
  tqr::test::TempDir dir("tqr-viewer-measure");
  tqr::app::HostConfig config(dir.path());
  config.port = 20000 + static_cast<int>(getpid() % 20000);
  const auto qt = tqr::ui::start_qt_application();
  {
    tqr::ui::DesktopApp app(config, false, nullptr);
    app.hide_window();  // a bare Xvfb has no tray, so the window showed itself
    run_loop(5000);
    const long idle = resident_kb();

    std::mutex mutex;
    std::vector<double> delays;
    std::vector<QPointer<tqr::ui::ViewerWindow>> windows;
    for (const int port : {port_a, port_b}) {
      const std::string id = "measure-" + std::to_string(port);
      app.store().upsert(id, id, "127.0.0.1", port, KEY);
      QPointer<tqr::ui::ViewerWindow> window =
          tqr::ui::open_viewer(app.window(), app.store(), *app.store().get(id));
      if (!window) return 1;
      window->set_paint_probe([&](Clock::time_point arrived, Clock::time_point painted) {
        std::lock_guard lock(mutex);
        delays.push_back(ms(painted - arrived));
      });
      windows.push_back(window);
    }
    run_loop(3000);  // connected and streaming
    {
      std::lock_guard lock(mutex);
      delays.clear();
    }
    const auto started = Clock::now();
    const double cpu_before = thread_cpu_seconds();
    run_loop(seconds * 1000);
    const double elapsed = ms(Clock::now() - started) / 1000;
    const double window_thread_cpu = (thread_cpu_seconds() - cpu_before) / elapsed;
    const long streaming = resident_kb();
    const long peak = resident_kb("VmHWM:");

    std::lock_guard lock(mutex);
    std::sort(delays.begin(), delays.end());
    std::printf("resident memory, idle, window hidden: %.1f MB\n", idle / 1024.0);
    std::printf(
        "resident memory, two viewer windows on 1920x1080 at %d fps: %.1f MB (peak %.1f MB)\n", FPS,
        streaming / 1024.0, peak / 1024.0);
    std::printf("window thread busy: %.3f of a core\n", window_thread_cpu);
    if (delays.empty()) {
      std::printf("no picture painted\n");
    } else {
      std::printf(
          "arrival at the window to painted: n=%zu (%.1f pictures/s per window), median %.2f ms, "
          "p95 %.2f ms, max %.2f ms\n",
          delays.size(), static_cast<double>(delays.size()) / elapsed / 2,
          delays[delays.size() / 2], delays[delays.size() * 95 / 100], delays.back());
    }
    for (auto& window : windows)
      if (window) window->close_viewer();
    run_loop(1000);
    app.exit_app();
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
