// Measures one client's JPEG stream of a 1920x1080 desktop, with the real
// program running headless on a private Xvfb display:
//   still:  the host's CPU share, frame rate and bytes per second with the
//           configured 12 fps and a picture that never changes, the client
//           reading as fast as it can;
//   moving: the same while ffplay shows a moving testsrc2 full screen;
//   30fps:  the still picture with the highest configurable rate (30 fps);
//   slow:   a client that reads slowly, then fast again: the stream's
//           adaptation lines from the host's log, with their times.
// Usage: stream_measure <path to tarvok-quest-remote> [seconds per phase]
//                       [phases, comma-separated; all when absent]
#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>

#include "desktop_picture.h"
#include "headless_host.h"
#include "platform/process.h"
#include "protocol/messages.h"
#include "support/test_client.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

using Clock = std::chrono::steady_clock;

namespace {

using tqr::protocol::MSG_FRAME;

std::unique_ptr<tqr::test::TestClient> connect(const tqr::bench::HeadlessHost& host) {
  auto client = std::make_unique<tqr::test::TestClient>("127.0.0.1", host.port());
  tqr::test::AuthOptions options;
  options.pairing_key = host.key();
  if (client->authenticate(options).value("type", "") != "auth_ok")
    throw std::runtime_error("authentication failed");
  return client;
}

void fast_reader(const std::filesystem::path& program, const std::string& settings,
                 const char* label, int seconds) {
  tqr::bench::HeadlessHost host(program, settings);
  auto client = connect(host);
  // Warm-up by time: a still screen sends one picture a second.
  const auto warm = Clock::now();
  while (Clock::now() - warm < std::chrono::seconds(2)) client->read_message_of(MSG_FRAME);
  const double cpu_before = tqr::bench::cpu_seconds(host.pid());
  const auto start = Clock::now();
  std::size_t frames = 0, bytes = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    auto frame = client->read_message_of(MSG_FRAME);
    if (!frame) throw std::runtime_error("no frame");
    ++frames;
    bytes += frame->payload.size();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = tqr::bench::cpu_seconds(host.pid()) - cpu_before;
  std::printf(
      "%s: %.1f fps over %.0f s, %.1f KiB/s (mean JPEG %.0f KiB), host CPU %.3f cores "
      "(%.1f ms per frame sent), host memory %ld KiB\n",
      label, static_cast<double>(frames) / wall, wall, static_cast<double>(bytes) / wall / 1024.0,
      static_cast<double>(bytes) / static_cast<double>(frames) / 1024.0, cpu / wall,
      1000.0 * cpu / static_cast<double>(frames), tqr::bench::rss_kib(host.pid()));
}

// A moving picture over the whole display for as long as it lives: ffplay
// showing a testsrc2 source full screen.
class MovingPicture {
 public:
  MovingPicture()
      : player_("ffplay",
                {"-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top",
                 "0", "-x", "1920", "-y", "1080", "-f", "lavfi", "testsrc2=size=1920x1080:rate=30"},
                tqr::platform::ChildStreams{false, false, false}) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // its window is up
  }
  ~MovingPicture() { player_.kill(); }

 private:
  tqr::platform::ChildProcess player_;
};

void slow_then_fast(const std::filesystem::path& program, int seconds) {
  tqr::bench::HeadlessHost host(program);
  auto client = connect(host);
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::size_t slow_frames = 0, fast_frames = 0;
  // Slow: one frame every 0.4 s, so the socket buffers fill and the host's
  // sends take longer and longer.
  while (since() < seconds) {
    if (client->read_message_of(MSG_FRAME)) ++slow_frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  const double switch_at = since();
  while (since() < switch_at + 2.0 * seconds) {
    if (client->read_message_of(MSG_FRAME)) ++fast_frames;
  }
  std::printf(
      "slow reader for %.0f s (%zu frames read), then as fast as it can for %.0f s "
      "(%zu frames); adaptation lines of the host (seconds since the client connected):\n",
      switch_at, slow_frames, since() - switch_at, fast_frames);
  // host.log lines: "YYYY-MM-DD HH:MM:SS,mmm LEVEL text"; the adaptation lines are printed with
  // their time relative to this client's authentication.
  const std::regex line(R"(\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2}),(\d{3}) \w+ (.*))");
  double connected = -1;
  std::istringstream log(host.log());
  for (std::string text; std::getline(log, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const double t =
        std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]) + std::stod(m[4]) / 1000.0;
    const std::string message = m[5];
    if (message.rfind("Authenticated client", 0) == 0) connected = t;
    if (connected >= 0 && message.rfind("Stream ", 0) == 0)
      std::printf("  %6.1f s  %s\n", t - connected, message.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: stream_measure <tarvok-quest-remote> [seconds per phase]\n";
    return 2;
  }
  const std::filesystem::path program = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  tqr::test::XvfbDisplay display(1920, 1080);  // the child inherits DISPLAY
  tqr::test::X11TestClient desktop;
  desktop.set_root_picture(1920, 1080, tqr::bench::desktop_picture(1920, 1080));

  const std::string phases =
      argc > 3 ? std::string(",") + argv[3] + "," : ",still,moving,30fps,slow,";
  auto wanted = [&](const char* phase) {
    return phases.find(std::string(",") + phase + ",") != std::string::npos;
  };
  if (wanted("still"))
    fast_reader(program, "", "still 1920x1080 desktop, configured 12 fps, client reading at once",
                seconds);
  if (wanted("moving")) {
    MovingPicture moving;
    fast_reader(program, "",
                "moving 1920x1080 desktop (ffplay testsrc2), configured 12 fps, client reading at "
                "once",
                seconds);
  }
  if (wanted("30fps"))
    fast_reader(program, "\"fps\": 30",
                "still 1920x1080 desktop, configured 30 fps, client reading at once", seconds);
  if (wanted("slow")) slow_then_fast(program, seconds);
  return 0;
}
