#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <string_view>

// The technical log "host.log". Every subsystem logs through spdlog's default
// logger (spdlog::info, spdlog::warn, ...); setup_logging() installs the sinks.
// Messages are formatted with fmt ("{}") where the protocol texts say "%s".
namespace tqr::app {

struct LogSettings {
  std::filesystem::path file;     // "host.log" in the configuration folder
  std::size_t max_bytes = 8000000;
  std::size_t backups = 5;
  int level = 20;                 // numeric level as _log_level returns it
  bool to_stderr = false;         // only when the process has an error stream
};

// Installs the rotating file sink (and the error-stream sink) as the default logger.
void setup_logging(const LogSettings& settings);

// Logs `message` at `level`, followed on further lines by the error's type and message.
void log_error_details(spdlog::level::level_enum level, std::string_view message,
                       const std::exception& error);
void log_error_details(spdlog::level::level_enum level, std::string_view message,
                       const std::exception_ptr& error);

}  // namespace tqr::app
