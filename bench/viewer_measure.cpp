// The viewer's figures on this machine, with a real host in the same process
// on a private Xvfb display:
// - glass-to-glass: a colour drawn on the host's display to the first picture
//   at the viewer's frame callback that shows it, JPEG and H.264, over 50+
//   changes (median and 95th percentile);
// - reconnection: the host stopped and started again on its port; time from
//   listening again to the first picture (the back-off wait included, and
//   apart: from the new connection's start);
// - receive path: CPU of the receive thread per 1920x1080 JPEG frame, from the
//   socket to the decoded picture;
// - clipboard pictures: five PNGs of 6000x6000 (a few KB each) from the host
//   while it streams 1080p JPEG at 30 frames a second: the longest gap between
//   pictures at the viewer, and the process's peak memory.
// Usage: viewer_measure [changes] [receive|clipboard]   (run from the release
// preset; "receive" or "clipboard" measures that alone)
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "desktop/image.h"
#include "desktop_picture.h"
#include "peak_memory.h"
#include "protocol/messages.h"
#include "support/scripted_host.h"
#include "support/temp_dir.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"
#include "video/viewer_decoder.h"
#include "viewer/real_host.h"
#include "viewer/remote_client_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tqr::viewer::RemoteClientSession;
using tqr::viewer::ViewerFrame;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the samples by value because it sorts them, so the caller's order stays as it was. An
// empty list has to return before the quantiles, since front(), back() and size() - 1 need at
// least one value.
void print_figures(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  // Nearest rank without interpolation: the index is q times the count, cut to a whole number and
  // held to the last element. With five samples the median is index 2 (2.5 cut) and p95 is index 4
  // (4.75 cut), so p95 of a small set is simply its maximum.
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(values.size())))];
  };
  std::printf("%s: n=%zu median %.1f ms, p95 %.1f ms, min %.1f, max %.1f\n", what, values.size(),
              at(0.5), at(0.95), values.front(), values.back());
}

tqr::peers::DeviceProfile profile(std::uint16_t port) {
  tqr::peers::DeviceProfile p;
  p.name = "measure";
  p.host = "127.0.0.1";
  p.port = port;
  return p;
}

// Waits for the first picture whose sample point (a quarter in, away from the
// pointer) is the wanted colour, and when it came.
class ColourWatch {
 public:
  // The returned callback holds a bare pointer to this object, so the watch must outlive the
  // session that calls it. Both users declare the watch before the session, which destroys it
  // after.
  tqr::viewer::FrameCallback callback() {
    return [this](std::shared_ptr<const ViewerFrame> frame, auto) {
      // Byte offset of the sample point at four bytes a pixel: for 1920x1080 that is row 270 and
      // column 480, so 270 strides plus 1920 bytes.
      const std::size_t at = static_cast<std::size_t>(frame->height / 4) * frame->stride() +
                             static_cast<std::size_t>(frame->width / 4) * 4;
      const int b = frame->pixels[at], g = frame->pixels[at + 1], r = frame->pixels[at + 2];
      std::lock_guard lock(mutex_);
      ++frames_;
      // The margin of less than 40 per channel absorbs what lossy coding does to a flat colour.
      // Only the first match is stamped; later pictures of the same colour leave the time alone
      // until expect() clears it.
      if (!seen_ && std::abs(r - want_.r) < 40 && std::abs(g - want_.g) < 40 &&
          std::abs(b - want_.b) < 40) {
        seen_ = Clock::now();
      }
    };
  }
  // Arms the watch for the next colour. The colour and the old stamp change under one lock, so no
  // picture is compared with the new colour while the old stamp still stands. Call it before
  // drawing, or the first matching picture may be missed.
  void expect(tqr::test::Rgb colour) {
    std::lock_guard lock(mutex_);
    want_ = colour;
    seen_.reset();
  }
  // Polls for the stamp, but returns the time taken in the callback, so the polling step adds
  // nothing to the measured latency. Gives nullopt on timeout. The stamp is not consumed: a second
  // wait() without expect() returns the same time at once.
  std::optional<Clock::time_point> wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (seen_) return seen_;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  long frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  tqr::test::Rgb want_{};
  std::optional<Clock::time_point> seen_;
  long frames_ = 0;
};

void glass_to_glass(const char* label, int changes, bool h264) {
  tqr::test::TempDir config;
  tqr::test::XvfbDisplay display(1920, 1080);
  tqr::test::X11TestClient desktop;
  desktop.paint(0, 0, 1920, 1080, {0, 0, 0});
  std::optional<tqr::test::ScopedEnv> path;
  tqr::test::TempDir empty;
  // With PATH naming an empty directory no helper program is found by name, which leaves the host
  // with JPEG. This has to be in place before the host is created, and it lasts until the function
  // returns.
  if (!h264) path.emplace("PATH", empty.path().c_str());
  tqr::test::RealHost host(config.path(), 0);
  ColourWatch watch;
  RemoteClientSession session(profile(host.port_now()), host.config.pairing_key(), {},
                              watch.callback(), {});
  // The display is already black, so this first wait covers connecting and the start of the stream
  // and keeps both out of the samples.
  watch.expect({0, 0, 0});
  session.start();
  if (!watch.wait(30s)) {
    std::printf("%s: no first picture\n", label);
    return;
  }
  const std::string codec = session.hello().value("video_codec", "");
  std::vector<double> samples;
  for (int i = 0; i < changes; ++i) {
    // Red alternates between 20 and 230, a step of 210 against a margin of 40, so a late picture
    // of the previous colour can't pass for the new one. The first two colours are {20, 20, 220}
    // and {230, 73, 40}.
    const tqr::test::Rgb colour{static_cast<std::uint8_t>(i % 2 ? 230 : 20),
                                static_cast<std::uint8_t>((i * 53) % 200 + 20),
                                static_cast<std::uint8_t>(i % 3 ? 40 : 220)};
    watch.expect(colour);
    // Taken before paint(), so the time the drawing request needs counts as part of the latency.
    const auto drawn = Clock::now();
    desktop.paint(0, 0, 1920, 1080, colour);
    const auto seen = watch.wait(10s);
    // A change not seen within 10 s is dropped rather than counted as 10 s; it shows only as a
    // smaller n in the printed line.
    if (seen) samples.push_back(ms(*seen - drawn));
    std::this_thread::sleep_for(100ms);
  }
  print_figures((std::string(label) + " (" + codec + ")").c_str(), samples);
  session.stop();
  session.wait_stopped(10s);
}

// One session lives through all rounds while the host is replaced under it. The session keeps the
// port and pairing key it was built with, so each new host gets the same port and the same
// configuration directory.
void reconnection(int rounds) {
  tqr::test::TempDir config;
  tqr::test::XvfbDisplay display(1920, 1080);
  tqr::test::X11TestClient desktop;
  desktop.paint(0, 0, 1920, 1080, {0, 0, 0});
  tqr::test::TempDir empty;
  tqr::test::ScopedEnv path("PATH", empty.path().c_str());  // JPEG
  auto host = std::make_unique<tqr::test::RealHost>(config.path(), 0);
  const std::uint16_t port = host->port_now();
  ColourWatch watch;
  std::mutex mutex;
  std::optional<Clock::time_point> connecting;
  RemoteClientSession session(profile(port), host->config.pairing_key(),
                              [&](const tqr::viewer::SessionState&, const std::string& text) {
                                // Matches the session's status text exactly: if that wording
                                // changes, the second figure prints "no samples". Each attempt
                                // overwrites the time, so the one used belongs to the latest
                                // attempt before the picture.
                                if (text == "Connecting securely...") {
                                  std::lock_guard lock(mutex);
                                  connecting = Clock::now();
                                }
                              },
                              watch.callback(), {});
  watch.expect({0, 0, 0});
  session.start();
  watch.wait(30s);
  std::vector<double> from_listening, from_connect;
  for (int i = 0; i < rounds; ++i) {
    host->stop();
    // The screen stays black throughout, so a leftover picture from the old host would match too.
    // The pause lets such pictures arrive before the watch is armed again.
    std::this_thread::sleep_for(200ms);
    watch.expect({0, 0, 0});
    // The new host is constructed before the assignment destroys the old one, so the port must
    // already have been given up by stop() above.
    host = std::make_unique<tqr::test::RealHost>(config.path(), port);
    const auto listening = Clock::now();
    const auto seen = watch.wait(40s);
    if (!seen) continue;
    from_listening.push_back(ms(*seen - listening));
    std::lock_guard lock(mutex);
    if (connecting) from_connect.push_back(ms(*seen - *connecting));
  }
  print_figures("reconnection: host listening again -> first picture", from_listening);
  print_figures("reconnection: new connection started -> first picture", from_connect);
  session.stop();
  session.wait_stopped(10s);
}

// Counts the calling thread only, so both readings of a difference must be taken on the thread
// being measured.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A full HD desktop-like picture as the host would send it.
std::vector<unsigned char> desktop_jpeg() {
  const auto rgb = tqr::bench::desktop_picture(1920, 1080);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows. As out starts null, the library allocates the buffer,
  // which is why it is copied and then released with tjFree.
  tjCompress2(handle, rgb.data(), 1920, 0, 1080, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
  const std::vector<unsigned char> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// Sends one picture more than it measures: the first sets the starting CPU reading, so the
// handshake and first decode stay out. With 200 frames, 201 are sent and the difference is divided
// by 200.
void receive_path_cost(int frames) {
  const std::vector<unsigned char> jpeg = desktop_jpeg();
  tqr::test::ScriptedHost host("ABCDE-FGHIJ-KLMNO-PQRST-UVWXY",
                               [&](tqr::test::ScriptedConnection& conn) {
                                 conn.handshake({{"features", {"stats"}}});
                                 for (int i = 0; i < frames + 1; ++i) conn.send_message(1, jpeg);
                                 conn.wait_closed(30s);
                               });
  std::atomic<int> count{0};
  double cpu_first = 0, cpu_last = 0;
  RemoteClientSession session(profile(host.port()), "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY", {},
                              [&](std::shared_ptr<const ViewerFrame>, auto) {
                                const int n = ++count;
                                // Read inside the frame callback because that runs on the receive
                                // thread, whose clock is the one wanted.
                                if (n == 1) cpu_first = thread_cpu_seconds();
                                if (n == frames + 1) cpu_last = thread_cpu_seconds();
                              },
                              {});
  const auto started = Clock::now();
  session.start();
  while (count < frames + 1 && Clock::now() - started < 120s) std::this_thread::sleep_for(5ms);
  std::printf(
      "receive path: %d JPEG frames of 1920x1080 (%zu bytes each): %.2f ms CPU per frame "
      "on the receive thread (TLS read, TurboJPEG decode to BGRX)\n",
      frames, jpeg.size(), (cpu_last - cpu_first) * 1000.0 / frames);
  session.stop();
  session.wait_stopped(10s);
}

std::vector<unsigned char> one_colour_png(int width, int height, std::uint8_t shade) {
  tqr::desktop::Image image{width, height, 3, {}};
  // A 6000x6000 picture is 108,000,000 bytes of raw RGB, yet one flat shade compresses to very
  // little: cheap to send, costly to hold once decoded.
  image.pixels.assign(static_cast<std::size_t>(width) * height * 3, shade);
  return tqr::desktop::encode_png(image, 9);
}

void clipboard_pictures(int seconds) {
  tqr::test::XvfbDisplay display(1920, 1080);
  const std::vector<unsigned char> jpeg = desktop_jpeg();
  std::vector<std::vector<unsigned char>> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(one_colour_png(6000, 6000, 40 + 30 * i));
  std::atomic<bool> done{false};
  std::atomic<int> sent_pictures{0};
  tqr::test::ScriptedHost host(
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY", [&](tqr::test::ScriptedConnection& conn) {
        conn.handshake({{"features", {"stats"}}});
        const auto start = Clock::now();
        int frame = 0;
        while (!done && Clock::now() - start < std::chrono::seconds(seconds)) {
          // The pictures go out one a second from the second second on.
          const auto at = Clock::now() - start;
          // The counter is both the index and the schedule: picture 0 is due after 1 s and picture
          // 4 after 5 s. A shorter run sends fewer, and the printed count shows it.
          if (sent_pictures < 5 && at >= std::chrono::seconds(1 + sent_pictures)) {
            conn.send_message(tqr::protocol::MSG_CLIPBOARD_IMAGE, pictures[sent_pictures]);
            ++sent_pictures;
          }
          conn.send_message(tqr::protocol::MSG_FRAME, jpeg);
          ++frame;
          // Waits for a time counted from the start, not for a fixed pause, so sending time
          // doesn't add up: frame 30 is due at 990 ms. After a stall the overdue frames go out
          // without a wait.
          std::this_thread::sleep_until(start + frame * 33ms);
        }
        conn.close();
      });
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  RemoteClientSession session(profile(host.port()), "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY", {},
                              [&](std::shared_ptr<const ViewerFrame>, auto) {
                                std::lock_guard lock(mutex);
                                arrivals.push_back(Clock::now());
                              },
                              {});
  // The peak never falls, so it is read after the test pictures are built and before the session
  // starts. What the session adds shows only where it exceeds that earlier peak.
  const long peak_before = tqr::bench::peak_kib();
  session.start();
  // One second longer than the host's own sending loop, which therefore normally ends by itself
  // before done is set.
  std::this_thread::sleep_for(std::chrono::seconds(seconds + 1));
  done = true;
  session.stop();
  session.wait_stopped(30s);
  std::lock_guard lock(mutex);
  double longest = 0;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    longest = std::max(longest, ms(arrivals[i] - arrivals[i - 1]));
  std::printf(
      "clipboard pictures: %d PNGs of 6000x6000 (%zu bytes each) during %d s of 1080p JPEG at "
      "30/s: %zu pictures shown, longest gap %.1f ms; peak memory %.1f MiB (%.1f MiB before)\n",
      sent_pictures.load(), pictures[0].size(), seconds, arrivals.size(), longest,
      static_cast<double>(tqr::bench::peak_kib()) / 1024.0,
      static_cast<double>(peak_before) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 60;
  spdlog::set_level(spdlog::level::err);
  const std::string only = argc > 2 ? argv[2] : "";
  // Runs only by itself: after the other measurements the process's peak memory would already
  // include theirs.
  if (only == "clipboard") {
    clipboard_pictures(10);
    return 0;
  }
  // Part of the full run as well as of "receive". The mode is the second argument, so a number of
  // changes must come before it, as in "60 receive", even though this measurement ignores it.
  receive_path_cost(200);
  if (only == "receive") return 0;
  glass_to_glass("glass-to-glass JPEG", changes, false);
  if (tqr::video::H264ViewerDecoder::available())
    glass_to_glass("glass-to-glass H.264", changes, true);
  reconnection(5);
  return 0;
}
