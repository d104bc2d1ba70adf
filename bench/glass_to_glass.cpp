// Glass to glass: from a change on the remote screen to the moment it shows
// where a person would see it, measured from outside the programs, for this
// program and TigerVNC in one run on the same displays:
//   - "remote": a private Xvfb display (1280x720, or the size given) whose whole
//     area turns another colour (a full-screen window's background, cleared and
//     synced; the change's time is taken after the sync);
//   - "viewer": a private Xvfb display on which each viewer's window is read back
//     pixel by pixel (XGetImage of a few points, every 0.2 ms) until it shows the
//     new colour.
// Paths, taken in turn within each round (the order rotates from round to round),
// each with only its own programs running during its turn:
//   tigervnc  x0vncserver on the remote display (its polling left at the default)
//             and vncviewer on the viewer display;
//   h264      the real program as host (headless, on the remote display) and the
//             real program's viewer window ("--connect") on the viewer display,
//             which asks for H.264;
//   jpeg      a headset-like client asking for JPEG at the configured default
//             rate: no window, so the time is the change to the end of decoding
//             the first received picture that shows it.
// Changes come 200 to 400 ms apart, at random, so they land anywhere in the
// capture cycles. Printed: per path median, p95 and max, and the ratio to
// TigerVNC's median and p95 of the same run; for each window path the time from
// the viewer's start (and from its window's appearance, when its connection
// starts) to the first picture, and the PSNR against the remote display of
// every distinct picture in the first 2 s and of one in steady state (the remote
// display then shows a detailed test picture); what both sides cost over 5 s of
// a still screen and over 5 s of a window dragged across the detailed picture
// (CPU with their children, per step when moving, and the viewer's memory with
// its children); and, when the program writes its
// latency trace (TQR_LATENCY_TRACE), each change's pictures attributed to stages
// backwards from the moment the pixel was seen, with per stage median and p95.
//
//   glass_to_glass <tarvok-quest-remote> [--size WxH] [--rounds N] [--changes N]
//                  [--paths tigervnc,h264,jpeg] [--trace-dir DIR]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_picture.h"
#include "headless_host.h"
#include "platform/process.h"
#include "protocol/messages.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/x11/x11_client.h"
#include "support/x11/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ns = std::int64_t;  // CLOCK_MONOTONIC nanoseconds, the trace's clock too

Ns now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Ns>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double to_ms(Ns ns) {
  return static_cast<double>(ns) / 1e6;
}

void sleep_ms(double ms) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1000)));
}

struct Colour {
  int r = 0, g = 0, b = 0;
};

// Distinct colours, far apart in every encoder's eyes; each change moves to the next.
constexpr Colour PALETTE[] = {{210, 40, 40}, {40, 190, 70}, {40, 70, 210}, {230, 210, 40}};
constexpr int PALETTE_SIZE = 4;
constexpr int TOLERANCE = 40;  // per channel, for compression and colour conversion

bool near(Colour a, Colour b, int tolerance = TOLERANCE) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

Colour colour_of(unsigned long pixel) {
  return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
          static_cast<int>(pixel & 0xff)};
}

struct Point {
  int x, y;
};

// Where a colour change is looked for, as fractions of the picture.
std::vector<Point> change_probes(int width, int height) {
  return {{width / 2, height / 2}, {width / 4, height / 4}, {3 * width / 4, 3 * height / 4}};
}

// Points of the test picture's plain wallpaper (see desktop_picture), far from
// black and from the viewer's dark canvas: the first picture is there when they
// show it.
const std::vector<Point> PICTURE_PROBES = {{20, 20}, {620, 460}, {1260, 700}, {620, 20}, {20, 700}};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// One X connection of the bench's own, to a display named explicitly.
class XDisplay {
 public:
  explicit XDisplay(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + name);
    root_ = DefaultRootWindow(display_);
  }
  ~XDisplay() { XCloseDisplay(display_); }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }
  Window root() const { return root_; }

  Colour pixel(int x, int y) const {
    XImage* image = XGetImage(display_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1000, -1000, -1000};
    const Colour c = colour_of(XGetPixel(image, 0, 0));
    XDestroyImage(image);
    return c;
  }

  // The area's pixels as 0xRRGGBB, rows top-down.
  std::vector<std::uint32_t> area(int x, int y, int width, int height) const {
    std::vector<std::uint32_t> out;
    XImage* image = XGetImage(display_, root_, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
      const auto* line =
          reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
      for (int col = 0; col < width; ++col)
        out[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + col] =
            line[col] & 0xffffff;
    }
    XDestroyImage(image);
    return out;
  }

  struct Placed {
    Window id = None;
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The largest viewable top-level window whose name holds `part`.
  std::optional<Placed> window_named(const std::string& part) const {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) return {};
    std::optional<Placed> best;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (!XFetchName(display_, children[i], &name) || !name) continue;
      const bool match = std::string(name).find(part) != std::string::npos;
      XFree(name);
      XWindowAttributes attributes;
      if (!match || !XGetWindowAttributes(display_, children[i], &attributes) ||
          attributes.map_state != IsViewable)
        continue;
      if (!best || attributes.width * attributes.height > best->width * best->height)
        best = Placed{children[i], attributes.x, attributes.y, attributes.width, attributes.height};
    }
    if (children) XFree(children);
    return best;
  }

 private:
  Display* display_;
  Window root_;
};

// The remote display: the detailed test picture on its root window, and a
// full-screen window over it whose colour is the change.
class RemoteScreen {
 public:
  RemoteScreen(const std::string& name, int width, int height)
      : x_(name), width_(width), height_(height) {
    {
      // The tests' X client paints the root picture; it talks to DISPLAY.
      tqr::test::ScopedEnv display("DISPLAY", name.c_str());
      tqr::test::X11TestClient painter;
      painter.set_root_picture(width, height, tqr::bench::desktop_picture(width, height));
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    cover_ = XCreateWindow(x_.get(), x_.root(), 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    // The pointer goes to the bottom right corner: a grab that draws it
    // (FFmpeg's does) must not cover the probed points.
    XWarpPointer(x_.get(), None, x_.root(), 0, 0, 0, 0, width - 1, height - 1);
    XSync(x_.get(), False);
  }

  // Turns the whole screen `c`; the time once the X server has done it.
  Ns show(Colour c) {
    const unsigned long pixel = (static_cast<unsigned long>(c.r) << 16) |
                                (static_cast<unsigned long>(c.g) << 8) |
                                static_cast<unsigned long>(c.b);
    XSetWindowBackground(x_.get(), cover_, pixel);
    if (!mapped_) {
      XMapRaised(x_.get(), cover_);
      mapped_ = true;
    }
    XClearWindow(x_.get(), cover_);
    XSync(x_.get(), False);
    return now_ns();
  }
  // A window of colour `c` at (x, y), a third of the screen's size, over the
  // test picture.
  void show_window_at(int x, int y, Colour c) {
    const unsigned long pixel = (static_cast<unsigned long>(c.r) << 16) |
                                (static_cast<unsigned long>(c.g) << 8) |
                                static_cast<unsigned long>(c.b);
    XSetWindowBackground(x_.get(), cover_, pixel);
    XMoveResizeWindow(x_.get(), cover_, x, y, static_cast<unsigned>(width_ / 3),
                      static_cast<unsigned>(height_ / 3));
    if (!mapped_) {
      XMapRaised(x_.get(), cover_);
      mapped_ = true;
    }
    XClearWindow(x_.get(), cover_);
    XSync(x_.get(), False);
  }
  // Uncovers the test picture, the cover back to the whole screen.
  void show_picture() {
    if (mapped_) XUnmapWindow(x_.get(), cover_);
    mapped_ = false;
    XMoveResizeWindow(x_.get(), cover_, 0, 0, static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_));
    XSync(x_.get(), False);
  }
  std::vector<std::uint32_t> read_back() const { return x_.area(0, 0, width_, height_); }

 private:
  XDisplay x_;
  int width_, height_;
  Window cover_ = None;
  bool mapped_ = false;
};

// vncviewer's "Press F8" hint covers the top of its picture for its first
// seconds; the comparison leaves that band out for every path alike.
constexpr int PSNR_SKIPPED_ROWS = 120;

double psnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width) {
  const std::size_t from =
      static_cast<std::size_t>(PSNR_SKIPPED_ROWS) * static_cast<std::size_t>(width);
  if (a.size() != b.size() || a.size() <= from) return NAN;
  double sum = 0;
  for (std::size_t i = from; i < a.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const double d =
          static_cast<double>((a[i] >> shift) & 0xff) - static_cast<double>((b[i] >> shift) & 0xff);
      sum += d * d;
    }
  }
  const double mse = sum / (3.0 * static_cast<double>(a.size() - from));
  return mse == 0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool program_found(const char* name) {
  return tqr::test::run_command(std::string("command -v ") + name + " >/dev/null") == 0;
}

// One change: when it was made and when it was seen (absent: not within 3 s).
struct Change {
  Ns made = 0;
  std::optional<Ns> seen;
  std::optional<Ns> received;  // the JPEG path: the picture's message complete
};

struct SessionStart {
  double from_launch_ms = NAN;                   // viewer process started
  double from_window_ms = NAN;                   // its window appeared
  std::vector<std::pair<double, double>> early;  // (ms after the first picture, PSNR) in 2 s
  double steady_psnr = NAN;
};

struct PathResults {
  std::string label;
  std::vector<Change> changes;
  std::vector<SessionStart> starts;
  // CPU (cores) over a still screen after the changes: the viewer with its
  // children (the decoder), and the serving side (the host with its encoder).
  std::vector<double> viewer_cpu, server_cpu;
  // Over a moving screen (a window dragged across the detailed picture, 30
  // steps a second): CPU milliseconds per step on each side, and the viewer's
  // resident memory with its children at the most.
  std::vector<double> viewer_ms_per_step, server_ms_per_step, viewer_rss_mib;
  std::string note;
};

constexpr Ns SEEN_LIMIT = 3'000'000'000;

// A viewer window's picture on the viewer display, and the changes timed on it.
class WindowWatch {
 public:
  WindowWatch(const XDisplay& viewer, int x, int y, int width, int height)
      : viewer_(viewer), x_(x), y_(y), width_(width), height_(height) {}

  // Waits for the test picture (reference: the remote display's read-back);
  // fills `start` with the first picture's time and the pictures' quality.
  bool first_picture(Ns launched, Ns window_seen, const std::vector<std::uint32_t>& reference,
                     SessionStart& start) {
    const Ns deadline = now_ns() + 20'000'000'000;
    Ns first = 0;
    while (now_ns() < deadline) {
      int matching = 0;
      for (const Point& p : PICTURE_PROBES) {
        const std::size_t i = static_cast<std::size_t>(p.y) * static_cast<std::size_t>(width_) +
                              static_cast<std::size_t>(p.x);
        if (near(viewer_.pixel(x_ + p.x, y_ + p.y), colour_of(reference[i]), 48)) ++matching;
      }
      if (matching >= 4) {
        first = now_ns();
        break;
      }
      sleep_ms(0.2);
    }
    if (first == 0) return false;
    start.from_launch_ms = to_ms(first - launched);
    start.from_window_ms = to_ms(first - window_seen);
    std::vector<std::uint32_t> last;
    while (now_ns() - first < 2'000'000'000) {
      const Ns t = now_ns();
      auto shown = viewer_.area(x_, y_, width_, height_);
      // New when it differs below the band that the comparison leaves out.
      const std::size_t skip = std::min(shown.size(), static_cast<std::size_t>(PSNR_SKIPPED_ROWS) *
                                                          static_cast<std::size_t>(width_));
      if (shown.size() != last.size() ||
          !std::equal(shown.begin() + static_cast<std::ptrdiff_t>(skip), shown.end(),
                      last.begin() + static_cast<std::ptrdiff_t>(skip))) {
        start.early.emplace_back(to_ms(t - first), psnr(shown, reference, width_));
        last = std::move(shown);
      }
      sleep_ms(1);
    }
    sleep_ms(1000);
    start.steady_psnr = psnr(viewer_.area(x_, y_, width_, height_), reference, width_);
    return true;
  }

  bool shows(Colour c) const {
    for (const Point& p : change_probes(width_, height_))
      if (!near(viewer_.pixel(x_ + p.x, y_ + p.y), c)) return false;
    return true;
  }

  // Polls until the window shows `c`; the time, or nothing within 3 s of `since`.
  std::optional<Ns> wait_for(Colour c, Ns since) const {
    while (now_ns() - since < SEEN_LIMIT) {
      if (shows(c)) return now_ns();
      sleep_ms(0.2);
    }
    return std::nullopt;
  }

 private:
  const XDisplay& viewer_;
  int x_, y_, width_, height_;
};

class Bench {
 public:
  Bench(fs::path program, int width, int height, int changes, fs::path trace_dir)
      : program_(std::move(program)),
        width_(width),
        height_(height),
        changes_(changes),
        trace_dir_(std::move(trace_dir)),
        random_(std::random_device{}()) {}

  void set_up_displays(const std::string& remote_name, const std::string& viewer_name) {
    remote_name_ = remote_name;
    viewer_name_ = viewer_name;
    remote_.emplace(remote_name, width_, height_);
    viewer_.emplace(viewer_name);
  }

  void start_host() {
    tqr::test::ScopedEnv display("DISPLAY", remote_name_.c_str());
    tqr::test::ScopedEnv trace("TQR_LATENCY_TRACE", trace_dir_ / "host.trace");
    host_.emplace(program_);
    // The first handshake that offers H.264 probes FFmpeg's encoders; it
    // happens here, not in the first measured session.
    tqr::test::TestClient client("127.0.0.1", host_->port(), 40s);
    tqr::test::AuthOptions options;
    options.pairing_key = host_->key();
    options.video_codecs = {"h264", "jpeg"};
    const auto answer = client.authenticate(options);
    h264_offered_ = answer.value("video_codec", "") == "h264";
  }
  bool h264_offered() const { return h264_offered_; }
  bool host_started() const { return host_.has_value(); }
  std::string host_log() const { return host_->log(); }

  PathResults& results(const std::string& path) { return results_[path]; }

  void tigervnc_turn() {
    auto& out = results("tigervnc");
    out.label = "TigerVNC (x0vncserver + vncviewer)";
    const auto port = static_cast<std::uint16_t>(tqr::test::free_port_pair());
    remote_->show_picture();
    sleep_ms(100);
    const auto reference = remote_->read_back();
    tqr::platform::ChildProcess server("x0vncserver",
                                       {"-display", remote_name_, "-rfbport", std::to_string(port),
                                        "-SecurityTypes", "None", "-fg"},
                                       tqr::platform::ChildStreams{false, false, false});
    for (int i = 0; i < 200 && !tqr::test::port_listening(port); ++i) sleep_ms(25);
    std::optional<tqr::platform::ChildProcess> viewer;
    const Ns launched = now_ns();
    {
      tqr::test::ScopedEnv display("DISPLAY", viewer_name_.c_str());
      viewer.emplace(
          "vncviewer",
          std::vector<std::string>{"-SecurityTypes", "None", "localhost::" + std::to_string(port)},
          tqr::platform::ChildStreams{false, false, false});
    }
    const auto window = wait_for_window("TigerVNC");
    if (!window) {
      out.note = "vncviewer showed no window";
      return;
    }
    // vncviewer shows the remote desktop unscaled from its window's corner.
    if (!window_turn(out, launched, *window, 0, 0, reference)) return;
    side_costs(out,
               tqr::bench::pid_by_command_line({"vncviewer", "localhost::" + std::to_string(port)}),
               tqr::bench::pid_by_command_line({"x0vncserver", std::to_string(port)}));
  }

  void h264_turn() {
    auto& out = results("h264");
    out.label = "this program, viewer window (H.264)";
    remote_->show_picture();
    sleep_ms(100);
    const auto reference = remote_->read_back();
    std::optional<tqr::platform::ChildProcess> viewer;
    const Ns launched = now_ns();
    {
      tqr::test::ScopedEnv display("DISPLAY", viewer_name_.c_str());
      tqr::test::ScopedEnv trace("TQR_LATENCY_TRACE", trace_dir_ / "viewer.trace");
      tqr::test::ScopedEnv key("TARVOK_QUEST_PAIRING_KEY", host_->key().c_str());
      tqr::test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
      viewer.emplace(
          program_,
          std::vector<std::string>{"--config-dir", (trace_dir_ / "viewer-config").string(),
                                   "--connect", "127.0.0.1:" + std::to_string(host_->port())},
          tqr::platform::ChildStreams{false, false, false});
    }
    auto window = wait_for_window("Tarvok Quest Remote");
    if (!window) {
      out.note = "the viewer showed no window";
      return;
    }
    // Room for the picture unscaled below the 48-pixel toolbar (there is no
    // window manager to say otherwise), so the read-back compares pixel for pixel.
    XMoveResizeWindow(viewer_->get(), window->id, 0, 0, static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_ + 48));
    XSync(viewer_->get(), False);
    window->x = window->y = 0;
    if (!window_turn(out, launched, *window, 0, 48, reference)) return;
    side_costs(
        out,
        tqr::bench::pid_by_command_line({(trace_dir_ / "viewer-config").string(), "--connect"}),
        host_->pid());
  }

  // What both sides cost: CPU over 5 s of a still screen, then over 5 s of a
  // window dragged across the detailed picture (and the viewer's memory then).
  void side_costs(PathResults& out, int viewer_pid, int server_pid) {
    if (viewer_pid < 0 || server_pid < 0) return;
    double viewer_before = tqr::bench::tree_cpu_seconds(viewer_pid);
    double server_before = tqr::bench::tree_cpu_seconds(server_pid);
    Ns start = now_ns();
    sleep_ms(5000);
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    out.viewer_cpu.push_back((tqr::bench::tree_cpu_seconds(viewer_pid) - viewer_before) / seconds);
    out.server_cpu.push_back((tqr::bench::tree_cpu_seconds(server_pid) - server_before) / seconds);

    constexpr int STEPS = 150;
    viewer_before = tqr::bench::tree_cpu_seconds(viewer_pid);
    server_before = tqr::bench::tree_cpu_seconds(server_pid);
    start = now_ns();
    long rss = 0;
    for (int step = 0; step < STEPS; ++step) {
      const int x = (width_ * 2 / 3) * (step % 50) / 49;
      const int y = (height_ * 2 / 3) * (step / 50) / 2;
      remote_->show_window_at(x, y, PALETTE[step % PALETTE_SIZE]);
      if (step % 15 == 0) rss = std::max(rss, tqr::bench::tree_rss_kib(viewer_pid));
      const Ns next = start + static_cast<Ns>(step + 1) * 1'000'000'000 / 30;
      if (next > now_ns()) sleep_ms(static_cast<double>(next - now_ns()) / 1e6);
    }
    sleep_ms(200);  // the last steps' pictures on their way
    out.viewer_ms_per_step.push_back((tqr::bench::tree_cpu_seconds(viewer_pid) - viewer_before) *
                                     1000 / STEPS);
    out.server_ms_per_step.push_back((tqr::bench::tree_cpu_seconds(server_pid) - server_before) *
                                     1000 / STEPS);
    out.viewer_rss_mib.push_back(static_cast<double>(rss) / 1024);
    remote_->show_picture();
  }

  void jpeg_turn() {
    auto& out = results("jpeg");
    out.label = "this program, headset client (JPEG, no window)";
    remote_->show(PALETTE[colour_]);
    tqr::test::TestClient client("127.0.0.1", host_->port(), 2s);
    tqr::test::AuthOptions options;
    options.pairing_key = host_->key();
    if (client.authenticate(options).value("type", "") != "auth_ok") {
      out.note = "the headset client was refused";
      return;
    }
    struct Picture {
      Ns received, decoded;
      std::vector<Colour> colours;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Picture> pictures;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      tjhandle decoder = tjInitDecompress();
      std::vector<unsigned char> rgb;
      while (reading) {
        std::optional<tqr::test::ReceivedFrame> frame;
        try {
          frame = client.read_message_of(tqr::protocol::MSG_FRAME);
        } catch (const std::exception&) {
          break;
        }
        if (!frame) continue;
        Picture picture;
        picture.received = now_ns();
        int w = 0, h = 0, subsampling = 0, colourspace = 0;
        if (tjDecompressHeader3(decoder, frame->payload.data(), frame->payload.size(), &w, &h,
                                &subsampling, &colourspace) != 0)
          continue;
        rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        if (tjDecompress2(decoder, frame->payload.data(), frame->payload.size(), rgb.data(), w, 0,
                          h, TJPF_RGB, 0) != 0)
          continue;
        picture.decoded = now_ns();
        for (const Point& p : change_probes(w, h)) {
          const unsigned char* px =
              &rgb[(static_cast<std::size_t>(p.y) * static_cast<std::size_t>(w) +
                    static_cast<std::size_t>(p.x)) *
                   3];
          picture.colours.push_back({px[0], px[1], px[2]});
        }
        std::lock_guard lock(mutex);
        pictures.push_back(std::move(picture));
        arrived.notify_all();
      }
      tjDestroy(decoder);
    });
    auto showing = [](const Picture& picture, Colour c) {
      return std::all_of(picture.colours.begin(), picture.colours.end(),
                         [c](Colour seen) { return near(seen, c); });
    };
    // The stream is running and shows the current colour before the first change.
    {
      std::unique_lock lock(mutex);
      arrived.wait_for(lock, 5s, [&] {
        return std::any_of(pictures.begin(), pictures.end(),
                           [&](const Picture& p) { return showing(p, PALETTE[colour_]); });
      });
      pictures.clear();
    }
    for (int i = 0; i < changes_; ++i) {
      pause_between_changes();
      colour_ = (colour_ + 1) % PALETTE_SIZE;
      Change change;
      change.made = remote_->show(PALETTE[colour_]);
      std::unique_lock lock(mutex);
      arrived.wait_for(lock, std::chrono::nanoseconds(SEEN_LIMIT), [&] {
        for (const auto& p : pictures)
          if (p.received > change.made && showing(p, PALETTE[colour_])) return true;
        return false;
      });
      for (const auto& p : pictures) {
        if (p.received > change.made && showing(p, PALETTE[colour_])) {
          change.seen = p.decoded;
          change.received = p.received;
          break;
        }
      }
      pictures.clear();
      out.changes.push_back(change);
    }
    reading = false;
    client.close();
    reader.join();
  }

 private:
  std::optional<XDisplay::Placed> wait_for_window(const std::string& part) {
    const Ns deadline = now_ns() + 20'000'000'000;
    while (now_ns() < deadline) {
      if (auto w = viewer_->window_named(part)) return w;
      sleep_ms(1);
    }
    return std::nullopt;
  }

  void pause_between_changes() {
    std::uniform_int_distribution<int> pause(200, 400);
    sleep_ms(pause(random_));
  }

  // False when the session did not get through its changes (out.note says why).
  bool window_turn(PathResults& out, Ns launched, const XDisplay::Placed& window, int dx, int dy,
                   const std::vector<std::uint32_t>& reference) {
    const Ns window_seen = now_ns();
    WindowWatch watch(*viewer_, window.x + dx, window.y + dy, width_, height_);
    SessionStart start;
    if (watch.first_picture(launched, window_seen, reference, start)) {
      out.starts.push_back(start);
    } else {
      out.note = "no picture within 20 s of the viewer's start";
      return false;
    }
    remote_->show(PALETTE[colour_]);
    if (!watch.wait_for(PALETTE[colour_], now_ns())) {
      out.note = "the viewer never showed the first colour";
      return false;
    }
    for (int i = 0; i < changes_; ++i) {
      pause_between_changes();
      colour_ = (colour_ + 1) % PALETTE_SIZE;
      Change change;
      change.made = remote_->show(PALETTE[colour_]);
      change.seen = watch.wait_for(PALETTE[colour_], change.made);
      out.changes.push_back(change);
    }
    return true;
  }

  fs::path program_;
  int width_, height_, changes_;
  fs::path trace_dir_;
  std::mt19937 random_;
  std::string remote_name_, viewer_name_;
  std::optional<RemoteScreen> remote_;
  std::optional<XDisplay> viewer_;
  std::optional<tqr::bench::HeadlessHost> host_;
  bool h264_offered_ = false;
  int colour_ = 0;
  std::map<std::string, PathResults> results_;
};

// The latency trace: per stage, its times in order.
using Trace = std::map<std::string, std::vector<Ns>>;

bool read_trace(const fs::path& file, Trace& trace) {
  std::ifstream in(file);
  if (!in) return false;
  std::string stage;
  Ns t = 0;
  bool any = false;
  while (in >> stage >> t) {
    trace[stage].push_back(t);
    any = true;
  }
  for (auto& [name, times] : trace) std::sort(times.begin(), times.end());
  return any;
}

std::optional<Ns> last_at_or_before(const Trace& trace, const std::string& stage, Ns t) {
  const auto it = trace.find(stage);
  if (it == trace.end()) return std::nullopt;
  const auto after = std::upper_bound(it->second.begin(), it->second.end(), t);
  if (after == it->second.begin()) return std::nullopt;
  return *std::prev(after);
}

std::optional<Ns> first_after(const Trace& trace, const std::string& stage, Ns t) {
  const auto it = trace.find(stage);
  if (it == trace.end()) return std::nullopt;
  const auto at = std::lower_bound(it->second.begin(), it->second.end(), t);
  if (at == it->second.end()) return std::nullopt;
  return *at;
}

void print_row(const std::string& what, const std::vector<double>& values) {
  std::printf("  %-34s n=%-3zu median %7.1f ms  p95 %7.1f ms\n", what.c_str(), values.size(),
              percentile(values, 0.5), percentile(values, 0.95));
}

// Each change's picture followed back through the stages from the moment it
// was seen: the last `stages[k]` at or before the one found for `stages[k+1]`.
// "sent" is written once the write has returned, which can be after the other
// side has the message, so it is the first one after its picture's "encoded"
// instead (and "received - sent" may come out below zero). A stage found only
// before the change (another path's, an older picture's) counts as missing.
// The headset client's "received" and "decoded" are its own.
void print_stages(const PathResults& path, const Trace& trace,
                  const std::vector<std::string>& stages) {
  // Rows by the stage they end at, in path order ("seen" last).
  std::map<std::pair<std::size_t, std::string>, std::vector<double>> gaps;
  auto add = [&](std::size_t stage, const std::string& row, Ns ns) {
    gaps[{stage, row}].push_back(to_ms(ns));
  };
  std::size_t unattributed = 0;
  for (const Change& change : path.changes) {
    if (!change.seen) continue;
    std::vector<std::optional<Ns>> at(stages.size());
    Ns bound = *change.seen;
    for (std::size_t k = stages.size(); k-- > 0;) {
      if (stages[k] == "sent") continue;  // found forward, below
      if (change.received && stages[k] == "received") {
        at[k] = *change.received;
      } else if (change.received && stages[k] == "decoded") {
        at[k] = *change.seen;
      } else {
        at[k] = last_at_or_before(trace, stages[k], bound);
      }
      if (at[k] && *at[k] < change.made) at[k].reset();
      if (at[k]) bound = *at[k];
    }
    for (std::size_t k = 1; k < stages.size(); ++k) {
      if (stages[k] != "sent" || !at[k - 1]) continue;
      at[k] = first_after(trace, stages[k], *at[k - 1]);
      if (at[k] && *at[k] > *change.seen) at[k].reset();
    }
    std::vector<std::size_t> found;
    for (std::size_t k = 0; k < stages.size(); ++k)
      if (at[k]) found.push_back(k);
    const bool own_only = change.received && (found.empty() || stages[found.front()] == "received");
    if (found.empty() || own_only) {
      ++unattributed;
      continue;
    }
    add(found.front(), stages[found.front()] + " - change", *at[found.front()] - change.made);
    for (std::size_t i = 1; i < found.size(); ++i)
      add(found[i], stages[found[i]] + " - " + stages[found[i - 1]],
          *at[found[i]] - *at[found[i - 1]]);
    if (!change.received)
      add(stages.size(), "seen - " + stages[found.back()], *change.seen - *at[found.back()]);
  }
  std::printf("stages of %s (each change followed back from its sighting):\n", path.label.c_str());
  for (const auto& [row, values] : gaps) print_row(row.second, values);
  if (unattributed > 0) std::printf("  %zu change(s) not found in the trace\n", unattributed);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A read-back outside a window or display must not end the measurement, as
// Xlib's default handler would.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s <tarvok-quest-remote> [--size WxH] [--rounds N] [--changes N]\n"
               "          [--paths tigervnc,h264,jpeg] [--trace-dir DIR]\n",
               self);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  XInitThreads();
  XSetErrorHandler(ignore_x_error);
  if (argc < 2) {
    usage(argv[0]);
    return 2;
  }
  const fs::path program = fs::absolute(argv[1]);
  int width = 1280, height = 720, rounds = 3, changes = 20;
  std::string wanted = "tigervnc,h264,jpeg";
  std::optional<fs::path> trace_dir_given;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--size" && has_value && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) {
      ++i;
    } else if (arg == "--rounds" && has_value) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--changes" && has_value) {
      changes = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--paths" && has_value) {
      wanted = argv[++i];
    } else if (arg == "--trace-dir" && has_value) {
      trace_dir_given = fs::absolute(argv[++i]);
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  if (width < 1280 || height < 720) {
    std::fprintf(stderr, "the remote display must be at least 1280x720\n");
    return 2;
  }
  std::vector<std::string> paths;
  std::stringstream list(wanted);
  for (std::string path; std::getline(list, path, ',');) {
    if (path != "tigervnc" && path != "h264" && path != "jpeg") {
      std::fprintf(stderr, "unknown path \"%s\"\n", path.c_str());
      return 2;
    }
    paths.push_back(path);
  }
  const bool tigervnc = std::find(paths.begin(), paths.end(), "tigervnc") != paths.end();
  if (tigervnc && (!program_found("x0vncserver") || !program_found("vncviewer"))) {
    std::fprintf(stderr,
                 "TigerVNC is needed as the measuring peer: x0vncserver and vncviewer were not "
                 "found.\nInstall them (Debian: apt-get install tigervnc-scraping-server "
                 "tigervnc-viewer) or leave it out with --paths h264,jpeg.\n");
    return 2;
  }

  tqr::test::TempDir work("tqr-glass");
  const fs::path trace_dir = trace_dir_given.value_or(work.path());
  fs::create_directories(trace_dir);
  fs::remove(trace_dir / "host.trace");
  fs::remove(trace_dir / "viewer.trace");

  std::printf("glass to glass: remote display %dx%d, %d round(s) x %d change(s) per path\n", width,
              height, rounds, changes);
  std::printf("load average at the start (1, 5, 15 min): %s\n", load_average().c_str());
  std::printf(
      "TigerVNC: x0vncserver -SecurityTypes None (polling cycle at its default, 30 ms), "
      "vncviewer -SecurityTypes None with its default encodings\n");

  tqr::test::XvfbDisplay remote_display(width, height);
  tqr::test::XvfbDisplay viewer_display(width + 64, height + 160);
  Bench bench(program, width, height, changes, trace_dir);
  bench.set_up_displays(remote_display.name(), viewer_display.name());
  if (std::find(paths.begin(), paths.end(), "h264") != paths.end() ||
      std::find(paths.begin(), paths.end(), "jpeg") != paths.end()) {
    bench.start_host();
    std::printf("host offers H.264 to a client that asks for it: %s\n",
                bench.h264_offered() ? "yes" : "NO (the h264 path then runs JPEG)");
  }

  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      const std::string& path = paths[(k + static_cast<std::size_t>(round)) % paths.size()];
      std::printf("round %d: %s\n", round + 1, path.c_str());
      try {
        if (path == "tigervnc") bench.tigervnc_turn();
        if (path == "h264") bench.h264_turn();
        if (path == "jpeg") bench.jpeg_turn();
      } catch (const std::exception& error) {
        std::printf("  %s failed: %s\n", path.c_str(), error.what());
      }
    }
  }
  std::printf("load average at the end (1, 5, 15 min): %s\n", load_average().c_str());
  if (bench.host_started()) {
    // What the host chose for each session (the warm-up included), from its log.
    std::istringstream log(bench.host_log());
    int h264 = 0, jpeg = 0, fell_back = 0, slower_capture = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("Authenticated client") != std::string::npos) {
        if (line.find("using h264") != std::string::npos) ++h264;
        if (line.find("using jpeg") != std::string::npos) ++jpeg;
      }
      if (line.find("falling back to JPEG") != std::string::npos) ++fell_back;
      if (line.find("H.264 capture down") != std::string::npos) ++slower_capture;
    }
    std::printf(
        "host sessions: %d on H.264, %d on JPEG, %d fell back from H.264 to JPEG, %d went down "
        "to the slower capture rate\n",
        h264, jpeg, fell_back, slower_capture);
  }

  // The figures.
  auto seen_ms = [](const PathResults& r) {
    std::vector<double> ms;
    for (const auto& c : r.changes)
      if (c.seen) ms.push_back(to_ms(*c.seen - c.made));
    return ms;
  };
  std::optional<std::pair<double, double>> tiger;
  if (tigervnc) {
    const auto ms = seen_ms(bench.results("tigervnc"));
    if (!ms.empty()) tiger = {{percentile(ms, 0.5), percentile(ms, 0.95)}};
  }
  std::printf("\nchange on the remote display to seen (ms):\n");
  std::printf("  %-48s %4s %5s %8s %8s %8s   %s\n", "path", "n", "missed", "median", "p95", "max",
              "x TigerVNC median, p95");
  for (const auto& path : paths) {
    const auto& r = bench.results(path);
    const auto ms = seen_ms(r);
    const std::size_t missed = r.changes.size() - ms.size();
    std::printf("  %-48s %4zu %5zu %8.1f %8.1f %8.1f", r.label.c_str(), ms.size(), missed,
                percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0));
    if (tiger && path != "tigervnc" && !ms.empty())
      std::printf("   %.2f, %.2f", percentile(ms, 0.5) / tiger->first,
                  percentile(ms, 0.95) / tiger->second);
    std::printf("\n");
    if (!r.note.empty()) std::printf("    note: %s\n", r.note.c_str());
  }

  std::printf(
      "\nsession start to the first picture, and its quality (PSNR against the remote "
      "display's read-back):\n");
  for (const auto& path : paths) {
    const auto& r = bench.results(path);
    if (r.starts.empty()) continue;
    std::vector<double> launch, window, first_psnr, early_psnr, steady;
    std::size_t distinct = 0;
    for (const auto& s : r.starts) {
      launch.push_back(s.from_launch_ms);
      window.push_back(s.from_window_ms);
      if (!s.early.empty()) first_psnr.push_back(s.early.front().second);
      for (const auto& [t, p] : s.early) early_psnr.push_back(p);
      distinct += s.early.size();
      steady.push_back(s.steady_psnr);
    }
    std::printf("  %s:\n", r.label.c_str());
    print_row("viewer started to first picture", launch);
    print_row("window shown to first picture", window);
    if (!r.viewer_cpu.empty()) {
      std::printf(
          "    CPU over 5 s of a still screen (cores): viewer with its children median %.2f, "
          "serving side median %.2f\n",
          percentile(r.viewer_cpu, 0.5), percentile(r.server_cpu, 0.5));
      std::printf(
          "    a window dragged across the screen, 30 steps a second for 5 s: CPU per step (ms) "
          "viewer with its children median %.2f, serving side median %.2f; the viewer's resident "
          "memory with its children at the most: median %.1f MiB\n",
          percentile(r.viewer_ms_per_step, 0.5), percentile(r.server_ms_per_step, 0.5),
          percentile(r.viewer_rss_mib, 0.5));
    }
    std::printf("    distinct pictures in the first 2 s: %zu over %zu session(s)\n", distinct,
                r.starts.size());
    std::printf(
        "    PSNR dB: first picture median %.1f (min %.1f); first 2 s median %.1f "
        "(min %.1f); steady state median %.1f (min %.1f)\n",
        percentile(first_psnr, 0.5), percentile(first_psnr, 0.0), percentile(early_psnr, 0.5),
        percentile(early_psnr, 0.0), percentile(steady, 0.5), percentile(steady, 0.0));
    for (std::size_t i = 0; i < r.starts.size(); ++i) {
      std::printf("    session %zu pictures (ms after the first: dB):", i + 1);
      for (const auto& [t, p] : r.starts[i].early) std::printf(" %.0f:%.1f", t, p);
      std::printf("\n");
    }
  }

  std::printf("\n");
  Trace host_trace, viewer_trace;
  const bool host_traced = read_trace(trace_dir / "host.trace", host_trace);
  const bool viewer_traced = read_trace(trace_dir / "viewer.trace", viewer_trace);
  if (!host_traced && !viewer_traced) {
    std::printf("stage trace: no trace (TQR_LATENCY_TRACE wrote nothing)\n");
  } else {
    Trace all = host_trace;
    for (const auto& [stage, times] : viewer_trace) {
      auto& into = all[stage];
      into.insert(into.end(), times.begin(), times.end());
      std::sort(into.begin(), into.end());
    }
    if (!viewer_traced) std::printf("stage trace: no viewer trace\n");
    if (!host_traced) std::printf("stage trace: no host trace\n");
    if (std::find(paths.begin(), paths.end(), "h264") != paths.end())
      print_stages(bench.results("h264"), all,
                   {"captured", "encoded", "sent", "received", "decoded", "posted", "painted"});
    if (std::find(paths.begin(), paths.end(), "jpeg") != paths.end())
      print_stages(bench.results("jpeg"), host_trace,
                   {"captured", "encoded", "sent", "received", "decoded"});
    if (trace_dir_given) std::printf("trace files: %s\n", trace_dir.string().c_str());
  }
  return 0;
}
