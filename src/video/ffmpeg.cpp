#include "video/ffmpeg.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>

#include "app/text.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/programs.h"

namespace tqr::video {

namespace fs = std::filesystem;

namespace {

bool names_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string cache_key(const fs::path& executable) {
  std::error_code ec;
  fs::path resolved = fs::absolute(executable, ec);
  if (ec) resolved = executable;
  const fs::path canonical = fs::weakly_canonical(resolved, ec);
  if (!ec) resolved = canonical;
  return app::lower_case(app::path_to_utf8(resolved));
}

bool probe_encoder(const fs::path& executable, const std::string& encoder) {
  const std::vector<std::string> args{"-hide_banner",
                                      "-loglevel",
                                      "error",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "color=size=640x360:rate=1",
                                      "-frames:v",
                                      "1",
                                      "-an",
                                      "-c:v",
                                      encoder,
                                      "-f",
                                      "null",
                                      platform::null_device()};
  try {
    return platform::run_captured(executable, args, H264_PROBE_LIMIT).exit_code == 0;
  } catch (const std::exception& e) {
    // Not startable, or killed after the time limit: try the next encoder.
    spdlog::debug("H.264 encoder probe {} failed: {}", encoder, e.what());
    return false;
  }
}

}  // namespace

std::optional<fs::path> ffmpeg_path() {
  if (const auto configured = platform::environment_variable("TARVOK_QUEST_FFMPEG")) {
    const std::string text = app::trim_whitespace(*configured);
    if (!text.empty()) {
      std::error_code ec;
      fs::path path = fs::absolute(app::path_from_utf8(text), ec);
      if (!ec && names_file(path)) return path;
    }
  }
  const std::string name = platform::program_file_name("ffmpeg");
  const fs::path executable = platform::executable_path();
  if (!executable.empty()) {
    const fs::path folder = executable.parent_path();
    if (names_file(folder / name)) return folder / name;
    const fs::path bundled = folder.parent_path() / "tools" / "ffmpeg-kolt-7.1" /
                             "ffmpeg-n7.1-latest-win64-gpl-7.1" / "bin" / name;
    if (names_file(bundled)) return bundled;
  }
  return platform::find_on_search_path(name);
}

std::optional<std::string> h264_encoder(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  // One lock over look-up and probe: a second caller for the same executable
  // waits for the first probe instead of running its own.
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>> cache;
  const std::string key = cache_key(*executable);
  std::lock_guard lock(mutex);
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  std::optional<std::string> answer;
  for (const char* encoder : H264_ENCODERS) {
    if (probe_encoder(*executable, encoder)) {
      answer = encoder;
      break;
    }
  }
  cache.emplace(key, answer);
  return answer;
}

int h264_target_width(int source_width, int max_width) {
  const int width = std::min(source_width, max_width);
  return width % 2 != 0 ? width - 1 : width;
}

std::int64_t h264_bitrate(int target_width) {
  return target_width >= 1920 ? 6'000'000 : 4'000'000;
}

std::vector<std::int64_t> h264_bitrate_ladder(int target_width) {
  const std::int64_t top = h264_bitrate(target_width);
  std::vector<std::int64_t> ladder;
  for (const std::int64_t rate :
       {top, 2 * top / 3, top / 2, top / 3, std::max<std::int64_t>(600'000, top / 6)}) {
    if (ladder.empty() || rate < ladder.back()) ladder.push_back(rate);
  }
  return ladder;
}

namespace {

std::string size_text(const platform::MonitorRect& area) {
  return std::to_string(area.width) + "x" + std::to_string(area.height);
}

}  // namespace

GrabInput gdigrab_input(const platform::MonitorRect& primary) {
  return {"gdigrab",
          {"-offset_x", std::to_string(primary.x), "-offset_y", std::to_string(primary.y),
           "-video_size", size_text(primary)},
          "desktop"};
}

GrabInput x11grab_input(const std::string& display, const platform::MonitorRect& primary) {
  return {"x11grab",
          {"-video_size", size_text(primary)},
          display + "+" + std::to_string(primary.x) + "," + std::to_string(primary.y)};
}

GrabInput fed_input(int width, int height) {
  return {"rawvideo",
          {"-pix_fmt", "nv12", "-video_size", size_text({0, 0, width, height}),
           "-use_wallclock_as_timestamps", "1"},
          "pipe:0",
          true,
          width,
          height};
}

GrabInput desktop_grab_input(const platform::MonitorRect& primary) {
  const std::string display = platform::grab_display();
  return display.empty() ? gdigrab_input(primary) : x11grab_input(display, primary);
}

namespace {

// H.264 level 4.2 where the scaled picture fits it (frames of at most 8,704
// macroblocks, 522,240 a second), else empty: x264 then chooses. x264 picks
// the lowest level that fits, and the levels 3.1 to 4.1 a 1280-wide stream
// gets hold a picture to a quarter of its raw size (MinCR 4), which caps a key
// picture of a detailed screen far below the quality of the rest; 4.2 halves it.
std::string fed_level(const GrabInput& grab, int target_width, int fps) {
  if (grab.width <= 0 || grab.height <= 0) return {};
  const long height =
      2 * std::lround(static_cast<double>(grab.height) * target_width / grab.width / 2);
  const long macroblocks = ((target_width + 15) / 16) * ((height + 15) / 16);
  return macroblocks <= 8'704 && macroblocks * fps <= 522'240 ? ":level=4.2" : "";
}

std::string kbit(std::int64_t bits) {
  return std::to_string(bits / 1000);
}

}  // namespace

std::vector<std::string> build_h264_command(const fs::path& executable, const std::string& encoder,
                                            int target_width, std::int64_t bitrate,
                                            const GrabInput& grab, int fps, bool stream_start) {
  // Half a second of the rate for the rate buffer: with a tenth of a second, each
  // key picture of a detailed screen had to fit in ~60 KB and came out as grey
  // blocks (the first picture of a session, then every second again, ~7 dB
  // under the pictures between). Half a second lets it come within ~2.5 dB.
  const std::int64_t buffer = std::max<std::int64_t>(500'000, bitrate / 2);
  // A fed stream's first picture is the whole screen at once, and with the
  // usual buffer it came blurred (18 dB on the glass-to-glass bench's picture
  // against 25 a few seconds on), sharpening only as later pictures came, once a
  // second on a still screen. Its own buffer is set as the encoder's, and a
  // zone from the second picture on brings the usual one back: x264 fills the
  // buffer once, at the start.
  const bool fed_x264 = grab.fed && encoder == "libx264";
  const bool first_picture_buffer = fed_x264 && stream_start;
  const std::string fps_text = std::to_string(fps);
  std::vector<std::string> command{
      app::path_to_utf8(executable), "-hide_banner", "-loglevel", "warning", "-f", grab.format};
  if (!grab.fed) command.insert(command.end(), {"-draw_mouse", "1"});
  command.insert(command.end(), {"-framerate", fps_text});
  command.insert(command.end(), grab.options.begin(), grab.options.end());
  const std::vector<std::string> scaling{
      "-i",
      grab.input,
      "-an",
      "-vf",
      "scale=" + std::to_string(target_width) + ":-2:flags=fast_bilinear,format=nv12",
      "-c:v",
      encoder};
  command.insert(command.end(), scaling.begin(), scaling.end());

  std::vector<std::string> tuning;
  if (encoder == "h264_nvenc") {
    tuning = {"-preset", "p1", "-tune", "ll", "-rc", "cbr", "-forced-idr", "1"};
  } else if (encoder == "h264_amf") {
    tuning = {"-usage", "lowlatency", "-quality", "speed", "-rc", "cbr"};
  } else if (encoder == "h264_qsv") {
    tuning = {"-preset", "veryfast", "-look_ahead", "0"};
  } else {
    tuning = {"-preset",
              "ultrafast",
              "-tune",
              "zerolatency",
              "-x264-params",
              "keyint=" + fps_text + ":min-keyint=" + fps_text +
                  ":scenecut=0:bframes=0:repeat-headers=1" +
                  (fed_x264 ? fed_level(grab, target_width, fps) : "") +
                  (first_picture_buffer ? ":zones=1,2147483647,b=1,vbv-bufsize=" + kbit(buffer) +
                                              ",vbv-maxrate=" + kbit(bitrate)
                                        : "")};
    // Fed pictures come only with changes, while the rate control plans for
    // `fps` a second: at a set bitrate each change got a 60th of a second's
    // bits and stayed blurred (nothing followed to sharpen it), and the pictures of a
    // still screen starved. At a set quality each picture gets what it needs,
    // the rate buffer below still capping the rate.
    if (grab.fed) tuning.insert(tuning.end(), {"-crf", std::to_string(H264_FED_CRF)});
  }
  command.insert(command.end(), tuning.begin(), tuning.end());
  // Each fed picture keeps its arrival time: none is made up or dropped to fit a rate.
  if (grab.fed) command.insert(command.end(), {"-fps_mode", "passthrough"});

  const std::string rate = std::to_string(bitrate);
  const std::vector<std::string> output{
      "-b:v",
      rate,
      "-maxrate",
      rate,
      "-bufsize",
      std::to_string(first_picture_buffer ? H264_FIRST_PICTURE_BUFFER_SECONDS * bitrate : buffer),
      "-g",
      fps_text,
      "-bf",
      "0",
      "-f",
      "flv",
      "-flush_packets",
      "1",
      "pipe:1"};
  command.insert(command.end(), output.begin(), output.end());
  return command;
}

void read_error_lines(platform::ChildProcess& process, std::size_t max_line_bytes,
                      const std::function<void(const std::string&)>& line) {
  std::string pending;
  char buffer[4096];
  try {
    for (;;) {
      const std::size_t n = process.read_error(buffer, sizeof buffer);
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          line(pending);
          pending.clear();
          continue;
        }
        pending += buffer[i];
        if (pending.size() >= max_line_bytes) {
          line(pending);
          pending.clear();
        }
      }
    }
  } catch (const std::exception&) {
  }
  if (!pending.empty()) line(pending);
}

}  // namespace tqr::video
