#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

// The technical log "host.log". Every subsystem logs through spdlog's default
// logger (spdlog::info, spdlog::warn, ...); setup_logging() installs the sinks.
// Messages are formatted with fmt ("{}").
namespace tqr::app {

inline constexpr std::int64_t DEFAULT_LOG_BYTES = 8000000;
inline constexpr std::int64_t DEFAULT_LOG_BACKUPS = 5;

// The trimmed value of an environment variable as a base-10 integer with an
// optional sign; `fallback` when unset, unreadable, or not above zero.
std::int64_t int_from_env(const char* name, std::int64_t fallback);

// Numeric levels as the configuration names them.
inline constexpr int LOG_LEVEL_DEBUG = 10;
inline constexpr int LOG_LEVEL_INFO = 20;

// Numeric level: DEBUG 10, INFO 20, WARNING/WARN 30, ERROR 40, CRITICAL/FATAL 50,
// NOTSET 0, from TARVOK_QUEST_LOG_LEVEL (trimmed, any case); INFO otherwise.
// `verbose` forces DEBUG.
int log_level_from_env(bool verbose);

// The name written in a record for a spdlog level: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);
// The spdlog level that writes everything at or above a numeric level.
spdlog::level::level_enum level_from_number(int level);

struct LogSettings {
  std::filesystem::path file;  // "host.log" in the configuration folder
  std::int64_t max_bytes = DEFAULT_LOG_BYTES;
  std::int64_t backups = DEFAULT_LOG_BACKUPS;
  int level = LOG_LEVEL_INFO;  // as log_level_from_env returns it
  bool to_stderr = false;      // only when the process has an error stream
};

// Installs the rotating file sink (and the error-stream sink) as the default logger.
void setup_logging(const LogSettings& settings);

// Type and message of an error (and of the errors nested in it), one per line.
std::string describe_error(const std::exception& error);

// Logs `message` at `level`, followed on further lines by the error's type and message.
void log_error_details(spdlog::level::level_enum level, std::string_view message,
                       const std::exception& error);
void log_error_details(spdlog::level::level_enum level, std::string_view message,
                       const std::exception_ptr& error);

}  // namespace tqr::app
