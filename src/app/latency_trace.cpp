#include "app/latency_trace.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/environment.h"

namespace tqr::app {

namespace {

struct Trace {
  std::mutex mutex;
  std::ofstream out;
  bool on = false;

  Trace() {
    const auto path = platform::environment_variable("TQR_LATENCY_TRACE");
    if (!path || path->empty()) return;
    out.open(std::filesystem::path(std::u8string(path->begin(), path->end())), std::ios::app);
    on = out.is_open();
  }
};

Trace& trace() {
  static Trace instance;
  return instance;
}

}  // namespace

void trace_stage(const char* stage) {
  auto& t = trace();
  if (!t.on) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%s %lld\n", stage, static_cast<long long>(ns));
  if (n <= 0) return;
  std::lock_guard lock(t.mutex);
  // Flushed at once: the measuring program reads the file while this one runs.
  t.out.write(line, std::min<std::streamsize>(n, sizeof line - 1)).flush();
}

}  // namespace tqr::app
