#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace tqr::platform {
class ChildProcess;
}

// The FFmpeg program as the H.264 encoder and decoder: where it is, which H.264
// encoder works on this PC, and the encoder's command line.
namespace tqr::video {

// Reads what an FFmpeg child writes to its error output until the stream
// ends, handing on each line without its newline; a line longer than
// `max_line_bytes` comes in pieces of that size, so a child that never writes
// a newline cannot make the reader hold more. A read error ends the reading
// quietly (whoever waits for the child reports its failure). Blocks: run it on
// a thread of its own.
void read_error_lines(platform::ChildProcess& process, std::size_t max_line_bytes,
                      const std::function<void(const std::string&)>& line);

// How long one encoder probe run may take before it is killed.
inline constexpr std::chrono::seconds H264_PROBE_LIMIT{8};

// libx264's quality for pictures the host feeds (x264's own default).
inline constexpr int H264_FED_CRF = 23;
// The rate buffer of a fed stream's first picture, in seconds of its rate.
inline constexpr int H264_FIRST_PICTURE_BUFFER_SECONDS = 3;
// The encoders tried by the probe, best first.
inline constexpr const char* H264_ENCODERS[] = {"h264_nvenc", "h264_amf", "h264_qsv", "libx264"};

// The FFmpeg executable, or absent. The first candidate naming an existing
// regular file wins: TARVOK_QUEST_FFMPEG (trimmed, when not empty; relative to
// the current folder); "ffmpeg.exe" beside this program; "ffmpeg.exe" in
// tools/ffmpeg-kolt-7.1/ffmpeg-n7.1-latest-win64-gpl-7.1/bin below the parent
// of this program's folder. Off Windows the file names have no ".exe", and
// "ffmpeg" on the search path is tried last.
std::optional<std::filesystem::path> ffmpeg_path();

// A working H.264 encoder of `executable` ("h264_nvenc", "h264_amf",
// "h264_qsv" or "libx264"), or absent (also for an absent executable). The
// first call per executable runs up to four one-picture probes of at most 8 s
// each, one after another, and blocks meanwhile; the answer, also "none found",
// is kept for the life of the process, keyed by the executable's resolved
// absolute path in lower case. Thread-safe: concurrent callers wait for one probe.
std::optional<std::string> h264_encoder(const std::optional<std::filesystem::path>& executable);

// min(source, max), made even.
int h264_target_width(int source_width, int max_width);
// 6 Mbit/s from 1920 pixels wide, else 4 Mbit/s.
std::int64_t h264_bitrate(int target_width);
// Rates to step down through under loss, highest first: T, 2T/3, T/2, T/3,
// max(600000, T/6), each kept only when below the one before.
std::vector<std::int64_t> h264_bitrate_ladder(int target_width);

// What the encoder grabs: the primary monitor's rectangle and nothing else, so
// that the picture is the one whose size the hello announces and onto which
// pointer input is mapped. On Windows gdigrab's "desktop" cut to the rectangle
// ("-offset_x", "-offset_y", "-video_size"); on X11 x11grab reading the display
// from the rectangle's origin (":N+X,Y") at its size. Or, `fed`, no grabber:
// the host writes the pictures to the encoder's standard input when the screen
// changes (raw NV12, stamped with the time they arrive).
struct GrabInput {
  std::string format;                // "-f" value
  std::vector<std::string> options;  // between "-framerate N" and "-i"
  std::string input;                 // "-i" value
  bool fed = false;
  int width = 0, height = 0;  // fed: the pictures' size
};
GrabInput gdigrab_input(const platform::MonitorRect& primary);
GrabInput x11grab_input(const std::string& display, const platform::MonitorRect& primary);
// The grabber of this system for the primary monitor's rectangle.
GrabInput desktop_grab_input(const platform::MonitorRect& primary);
// Pictures of `width` x `height` written by the host to standard input in NV12
// (video::nv12_bytes each), nothing between them.
GrabInput fed_input(int width, int height);

// The encoder's whole command line, executable first: grab at `fps` pictures
// per second with the pointer (a fed input: each picture as it comes, `fps`
// being the rate the rate control plans for), fast bilinear scaling to `target_width` (even
// height), NV12, the encoder's low-latency settings, constant `bitrate` (fed
// libx264: quality H264_FED_CRF, the rate capped at `bitrate`), a key
// picture every `fps` pictures (one a second while pictures come at that rate), no B-frames, a
// delimiter before every picture, FLV on standard output with every packet written at once: each
// video tag is one access unit (video::FlvAccessUnitReader), whole when its last byte arrives.
// libx264 repeats SPS and PPS in every key picture; for the other encoders the
// reader puts those of the FLV sequence header into key units that lack them.
// `stream_start`: the stream's first encoder, whose first picture a fed libx264
// gives a rate buffer of its own (H264_FIRST_PICTURE_BUFFER_SECONDS of the
// rate), so that it comes at the stream's quality instead of what the usual
// buffer holds; every later picture has the usual buffer.
std::vector<std::string> build_h264_command(const std::filesystem::path& executable,
                                            const std::string& encoder, int target_width,
                                            std::int64_t bitrate, const GrabInput& grab, int fps,
                                            bool stream_start = false);

}  // namespace tqr::video
