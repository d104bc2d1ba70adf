#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tqr::app {

// The FFmpeg executable and the H.264 encoder the host would use, as the
// summary shows them.
struct VideoToolsReport {
  std::string ffmpeg = "not found";
  std::string encoder = "none";
};

// What the diagnostics need from the layers above the application core (the
// executable hands them in, as with the mode runners).
struct DiagnosticsTools {
  // May start FFmpeg child processes to probe its encoders.
  std::function<VideoToolsReport()> video_tools;
};

// "20240305-140709": local time, zero-padded.
std::string diagnostics_timestamp(std::time_t when);

// "TarvokRemote-diagnostics-<time stamp>.zip" in the system's temporary folder.
std::filesystem::path default_diagnostics_path(const std::string& timestamp);

// The build's compiler and C++ library, for the summary.
std::string build_runtime();

// The eight summary lines, without line ends.
std::vector<std::string> diagnostics_summary(const std::string& timestamp,
                                             const std::filesystem::path& config_dir,
                                             const VideoToolsReport& video);

// The machine-wide service folder whose logs are collected too.
std::filesystem::path service_log_dir();

// Writes the archive ("summary.txt", then the logs of `config_dir` and of the
// service folder, every entry Deflate) to `destination`, or to the default
// path, replacing any file there. The archive appears whole or not at all.
// Unreadable log files are left out; any other failure throws.
std::filesystem::path collect_diagnostics(
    const std::filesystem::path& config_dir,
    const std::optional<std::filesystem::path>& destination = std::nullopt,
    const DiagnosticsTools& tools = {},
    const std::filesystem::path& service_dir = service_log_dir());

}  // namespace tqr::app
