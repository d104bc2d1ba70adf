// Long runs: resident memory, open descriptors and threads at the start, along
// the way and at the end, so that a leak per frame or per connection shows as
// growth.
//   --viewer [COUNT]  (default 1000) this process's RemoteClientSession, with
//       its own supervisor and reconnect waits, against a scripted host in a
//       child process that authenticates it and drops it at once, COUNT
//       times. This process is sampled after the first 20 reconnects, every
//       100 and at the end, always in the wait between two runs. The waits
//       are the session's own schedule under its time-scaling test hook
//       (--scale, default 0.01: 300 ms instead of 30 s).
//   --host [MINUTES]  (default 30) the real program headless as host on a
//       private Xvfb display, with "fps": 30 in its configuration, while a
//       window of this program changes colour 30 times a second; four
//       headset-like clients on the JPEG path read every frame. The host's
//       process is sampled after a 30 s warm-up, every minute and at the end.
// Each part ends with a verdict: growth within RSS +5 MiB, descriptors +2 and
// threads +1, or not. Both parts run when neither is named.
// Usage: long_run_measure <path to tarvok-quest-remote> [--viewer [COUNT]]
//                         [--host [MINUTES]] [--scale FACTOR]
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_picture.h"
#include "headless_host.h"
#include "protocol/messages.h"
#include "support/scripted_host.h"
#include "support/test_client.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"
#include "viewer/remote_client_session.h"
#include "viewer/session_probe.h"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr long RSS_BOUND_KIB = 5 * 1024;
constexpr int DESCRIPTOR_BOUND = 2;
constexpr int THREAD_BOUND = 1;

struct Sample {
  std::string when;
  long rss_kib = 0;
  long rss_max_kib = 0;
  long anon_kib = 0;  // the part of it that is the heap and stacks, not mapped files
  int descriptors = 0;
  int threads = 0;
  std::string extra;  // what the part adds to the row
};

// A number field of /proc/PID/status ("Threads:", "RssAnon:"); -1 without it.
long status_field(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

int descriptors_of(int pid) {
  // For this process the directory's own descriptor counts too: the same
  // one at every sample.
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// `readings` readings 100 ms apart, each field's least (RSS also its most):
// the host's heap swings by frame-sized buffers from one moment to the next,
// and a leak raises the floor.
Sample sample_of(int pid, std::string when, std::string extra = {}, int readings = 1) {
  Sample s{std::move(when), -1, -1, -1, -1, -1, std::move(extra)};
  auto least = [](auto& field, auto value) {
    if (field < 0 || value < field) field = value;
  };
  for (int i = 0; i < readings; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    const long rss = tqr::bench::rss_kib(pid);
    least(s.rss_kib, rss);
    s.rss_max_kib = std::max(s.rss_max_kib, rss);
    least(s.anon_kib, status_field(pid, "RssAnon:"));
    least(s.descriptors, descriptors_of(pid));
    least(s.threads, static_cast<int>(status_field(pid, "Threads:")));
  }
  return s;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_row(const Sample& s) {
  std::printf("  %-16s %9.2f %9.2f %9.2f %6d %8d   %s\n", s.when.c_str(),
              static_cast<double>(s.rss_kib) / 1024.0, static_cast<double>(s.rss_max_kib) / 1024.0,
              static_cast<double>(s.anon_kib) / 1024.0, s.descriptors, s.threads, s.extra.c_str());
}

// The table's growth line and verdict; true within the bound.
bool verdict(const char* part, const Sample& start, const Sample& end) {
  const long rss = end.rss_kib - start.rss_kib;
  const int descriptors = end.descriptors - start.descriptors;
  const int threads = end.threads - start.threads;
  std::printf("  growth %s -> %s: RSS %+.2f MiB (%+ld KiB), descriptors %+d, threads %+d\n",
              start.when.c_str(), end.when.c_str(), static_cast<double>(rss) / 1024.0, rss,
              descriptors, threads);
  const bool within =
      rss <= RSS_BOUND_KIB && descriptors <= DESCRIPTOR_BOUND && threads <= THREAD_BOUND;
  std::printf("  load average at the end: %s\n", load_average().c_str());
  std::printf("verdict %s: %s (bound: RSS +%.0f MiB, descriptors +%d, threads +%d)\n", part,
              within ? "WITHIN BOUND" : "GROWTH BEYOND BOUND",
              static_cast<double>(RSS_BOUND_KIB) / 1024.0, DESCRIPTOR_BOUND, THREAD_BOUND);
  return within;
}

void print_header(const char* extra) {
  std::printf("  %-16s %9s %9s %9s %6s %8s   %s\n", "when", "RSS MiB", "max MiB", "anon MiB", "fds",
              "threads", extra);
}

// ---------------------------------------------------------------- viewer part

// Counted by the scripted host in the child, read by this process.
struct HostCounts {
  std::atomic<int> port{0};
  std::atomic<int> accepted{0};       // TCP connections
  std::atomic<int> authenticated{0};  // auth_ok sent, then dropped
  std::atomic<bool> stop{false};      // set by this process at the end
};

// The scripted host lives in a child process: it keeps every connection's
// descriptor, thread and auth line until it ends, which would be counted as
// this process's growth.
[[noreturn]] void serve_dropping_host(HostCounts& counts) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a measuring process that failed
  {
    tqr::test::ScriptedHost host(tqr::test::TEST_KEY, [&](tqr::test::ScriptedConnection& conn) {
      conn.handshake();
      counts.authenticated.fetch_add(1);
      conn.close();
    });
    counts.port = host.port();
    while (!counts.stop) {
      counts.accepted = host.connections();
      std::this_thread::sleep_for(5ms);
    }
  }  // the host's folder with its key goes away
  std::_Exit(0);
}

bool viewer_part(int count, double scale) {
  auto* counts = static_cast<HostCounts*>(
      mmap(nullptr, sizeof(HostCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (counts == MAP_FAILED) throw std::runtime_error("no shared memory");
  new (counts) HostCounts;
  // Before this process has threads of its own: fork copies only the caller.
  const pid_t child = fork();
  if (child == 0) serve_dropping_host(*counts);
  for (int i = 0; i < 400 && counts->port == 0; ++i) std::this_thread::sleep_for(25ms);
  if (counts->port == 0) throw std::runtime_error("the scripted host did not start");

  // The callbacks only count: test::SessionProbe keeps every status, which
  // would grow with the reconnects.
  std::mutex mutex;
  std::condition_variable changed;
  int waits = 0;
  std::map<std::string, int> endings;  // why the runs ended
  std::atomic<int> rejected{0};
  bool ok = false;
  {
    tqr::viewer::RemoteClientSession session(
        tqr::test::local_profile(static_cast<std::uint16_t>(counts->port.load())),
        tqr::test::TEST_KEY,
        [&](const tqr::viewer::SessionState& state, const std::string&) {
          if (state.kind == tqr::viewer::SessionState::Kind::rejected) ++rejected;
          if (state.kind != tqr::viewer::SessionState::Kind::waiting) return;
          std::lock_guard lock(mutex);
          ++waits;
          ++endings[state.last_failure];  // a handful of distinct texts
          changed.notify_all();
        },
        [](std::shared_ptr<const tqr::viewer::ViewerFrame>,
           std::shared_ptr<const nlohmann::ordered_json>) {},
        [](const std::string&) {});
    session.scale_time_for_tests(scale);
    const auto started = Clock::now();
    session.start();

    std::printf(
        "viewer: RemoteClientSession against a host that authenticates and drops it, %d times "
        "(waits scaled by %g); load average %s\n",
        count, scale, load_average().c_str());
    print_header("host: authenticated / accepted, seconds");
    std::vector<Sample> samples;
    auto take = [&](const std::string& when) {
      char extra[96];
      std::snprintf(extra, sizeof extra, "%d / %d, %.1f s", counts->authenticated.load(),
                    counts->accepted.load(),
                    std::chrono::duration<double>(Clock::now() - started).count());
      samples.push_back(sample_of(getpid(), when, extra));
      print_row(samples.back());
    };
    // Each sample in the wait after the `target`-th run, as soon as it begins.
    auto reach = [&](int target) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(60) + target * 1s, [&] {
        return waits >= target || rejected > 0;
      }) && rejected == 0;
    };
    const int first = std::min(20, count);
    bool reached = reach(first);
    if (reached) take("after " + std::to_string(first));
    for (int next = 100; reached && next < count; next += 100) {
      reached = reach(next);
      if (reached) take("after " + std::to_string(next));
    }
    if (reached) reached = reach(count);
    if (reached) take("end, " + std::to_string(count));
    session.stop();
    session.wait_stopped(10s);
    std::this_thread::sleep_for(100ms);  // the child's accepted count catches up
    take("stopped");
    const int authenticated = counts->authenticated;
    std::printf("  reconnects: viewer %d runs ended, host %d authenticated, %d accepted%s\n", waits,
                authenticated, counts->accepted.load(),
                rejected > 0 ? "; the session was REJECTED" : "");
    {
      std::lock_guard lock(mutex);
      for (const auto& [why, times] : endings)
        std::printf("    %5d runs ended with \"%s\"\n", times, why.c_str());
    }
    // A run may also end in a time-out of its own under load (the time-outs
    // are scaled as well); those are listed above and still count as runs.
    ok = reached && samples.size() >= 3;
    if (!reached) std::printf("  the viewer stopped reconnecting before %d runs\n", count);
    if (samples.size() >= 3)
      ok = verdict("viewer", samples.front(), samples[samples.size() - 2]) && ok;
  }
  counts->stop = true;
  waitpid(child, nullptr, 0);
  munmap(counts, sizeof(HostCounts));
  return ok;
}

// ------------------------------------------------------------------ host part

// A window of this program whose colour changes `rate` times a second, so
// the host's display changes and frames flow. One window, repainted: the test
// client's paint() opens a new one each time.
class ColourFlicker {
 public:
  explicit ColourFlicker(int rate) {
    thread_ = std::thread([this, rate] { run(rate); });
  }
  ~ColourFlicker() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(int rate) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 200, 150, 480, 360, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(d, w);
    XSync(d, False);
    const auto period = std::chrono::microseconds(1000000 / rate);
    auto next = Clock::now();
    for (unsigned long i = 0; !stop_; ++i) {
      const unsigned long colour =
          ((i * 37) % 256) << 16 | ((i * 91) % 256) << 8 | ((i * 13) % 256);
      XSetWindowBackground(d, w, colour);
      XClearWindow(d, w);
      XFlush(d);
      next += period;
      std::this_thread::sleep_until(next);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One headset-like client reading every frame, with a keepalive now and then.
class FrameReader {
 public:
  explicit FrameReader(const tqr::bench::HeadlessHost& host) : client_("127.0.0.1", host.port()) {
    tqr::test::AuthOptions options;
    options.pairing_key = host.key();
    if (client_.authenticate(options).value("type", "") != "auth_ok")
      throw std::runtime_error("authentication failed");
    thread_ = std::thread([this] { run(); });
  }
  ~FrameReader() {
    stop_ = true;
    thread_.join();
  }
  long frames() const { return frames_.load(); }
  const std::string& failure() const { return failure_; }

 private:
  void run() {
    auto keepalive = Clock::now();
    try {
      while (!stop_) {
        if (client_.read_message_of(tqr::protocol::MSG_FRAME)) ++frames_;
        if (Clock::now() - keepalive > 4s) {
          client_.send_message(tqr::protocol::MSG_KEEPALIVE);
          keepalive = Clock::now();
        }
      }
    } catch (const std::exception& error) {
      failure_ = error.what();
    }
  }

  tqr::test::TestClient client_;
  std::atomic<long> frames_{0};
  std::atomic<bool> stop_{false};
  std::string failure_;
  std::thread thread_;
};

bool host_part(const std::filesystem::path& program, int minutes) {
  constexpr int CLIENTS = 4;
  tqr::test::XvfbDisplay display(1920, 1080);  // the child inherits DISPLAY
  tqr::test::X11TestClient desktop;
  desktop.set_root_picture(1920, 1080, tqr::bench::desktop_picture(1920, 1080));
  ColourFlicker flicker(30);
  tqr::bench::HeadlessHost host(program, "\"fps\": 30");
  std::vector<std::unique_ptr<FrameReader>> readers;
  for (int i = 0; i < CLIENTS; ++i) readers.push_back(std::make_unique<FrameReader>(host));

  std::printf(
      "host: the real program headless on a 1920x1080 Xvfb display, fps 30, %d JPEG clients "
      "reading every frame, a 480x360 window changing colour 30 times a second, %d min after a "
      "30 s warm-up; load average %s\n",
      CLIENTS, minutes, load_average().c_str());
  print_header("frames per second of each client since the last row; stream changes so far");
  std::vector<long> last(CLIENTS, 0), first(CLIENTS, 0);
  auto last_at = Clock::now();
  auto rates = [&] {
    const double seconds = std::chrono::duration<double>(Clock::now() - last_at).count();
    last_at = Clock::now();
    std::string text;
    for (int i = 0; i < CLIENTS; ++i) {
      const long now = readers[static_cast<std::size_t>(i)]->frames();
      char figure[32];
      std::snprintf(figure, sizeof figure, "%s%.1f", i ? " " : "",
                    static_cast<double>(now - last[static_cast<std::size_t>(i)]) / seconds);
      text += figure;
      last[static_cast<std::size_t>(i)] = now;
    }
    // The stream's changes of size or quality so far ("Stream adapted ...",
    // "Stream quality recovered ..."): each allocates buffers of a new size.
    const std::string log = host.log();
    int changes = 0;
    for (auto at = log.find(" Stream "); at != std::string::npos; at = log.find(" Stream ", at + 1))
      ++changes;
    return text + "; stream changes " + std::to_string(changes);
  };
  std::this_thread::sleep_for(30s);
  rates();
  first = last;
  const auto start = Clock::now();
  constexpr int READINGS = 20;  // over 2 s
  std::vector<Sample> samples{sample_of(host.pid(), "start (30 s)", "", READINGS)};
  print_row(samples.back());
  std::fflush(stdout);
  for (int minute = 1; minute <= minutes; ++minute) {
    std::this_thread::sleep_until(start + std::chrono::minutes(minute));
    samples.push_back(sample_of(host.pid(),
                                minute == minutes ? "end, " + std::to_string(minute) + " min"
                                                  : std::to_string(minute) + " min",
                                rates(), READINGS));
    print_row(samples.back());
    std::fflush(stdout);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  frames per second of each client over the %.0f s:", seconds);
  bool ok = true;
  for (int i = 0; i < CLIENTS; ++i) {
    const auto& reader = *readers[static_cast<std::size_t>(i)];
    std::printf(" %.1f", static_cast<double>(reader.frames() - first[static_cast<std::size_t>(i)]) /
                             seconds);
    if (!reader.failure().empty()) {
      std::printf(" (client %d failed: %s)", i + 1, reader.failure().c_str());
      ok = false;
    }
  }
  std::printf("\n");
  if (kill(host.pid(), 0) != 0) {
    std::printf("  the host is no longer running\n");
    ok = false;
  }
  if (samples.size() >= 2) ok = verdict("host", samples.front(), samples.back()) && ok;
  readers.clear();
  return ok;
}

bool is_number(const char* text) {
  return text && *text && std::string(text).find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::cerr << "usage: long_run_measure <tarvok-quest-remote> [--viewer [COUNT]] "
                 "[--host [MINUTES]] [--scale FACTOR]\n";
    return 2;
  }
  const std::filesystem::path program = argv[1];
  std::optional<int> viewer_count, host_minutes;
  double scale = 0.01;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc && is_number(argv[i + 1]) ? argv[i + 1] : nullptr;
    if (arg == "--viewer") {
      viewer_count = value ? std::atoi(value) : 1000;
    } else if (arg == "--host") {
      host_minutes = value ? std::atoi(value) : 30;
    } else if (arg == "--scale" && value) {
      scale = std::atof(value);
    } else {
      std::cerr << "unknown argument: " << arg << "\n";
      return 2;
    }
    if (value) ++i;
  }
  if (!viewer_count && !host_minutes) viewer_count = 1000, host_minutes = 30;
  spdlog::set_level(spdlog::level::err);  // no line per connection run
  bool ok = true;
  try {
    // The viewer part first: it forks its scripted host before any thread exists.
    if (viewer_count) ok = viewer_part(*viewer_count, scale) && ok;
    if (host_minutes) ok = host_part(program, *host_minutes) && ok;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "long_run_measure: %s\n", error.what());
    return 1;
  }
  return ok ? 0 : 1;
}
