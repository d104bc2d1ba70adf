#include "app/log.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "app/log_sink.h"

namespace tqr::app {

namespace {

// Prints the level as the log readers expect it ("WARNING", not spdlog's "warning").
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*');
  formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
  return formatter;
}

std::string type_name(const std::exception& error) {
  const char* raw = typeid(error).name();
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  return raw;
}

}  // namespace

RotatingLogSink::RotatingLogSink(std::filesystem::path file, std::int64_t max_bytes,
                                 std::int64_t backups)
    : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path());
  open();
}

void RotatingLogSink::open() {
  stream_.open(file_, std::ios::binary | std::ios::app);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : static_cast<std::int64_t>(size);
}

std::filesystem::path RotatingLogSink::numbered(std::int64_t n) const {
  auto name = file_;
  name += ".";
  name += std::to_string(n);
  return name;
}

// Moves "host.log.0" (the file that was "host.log" a moment ago) to number 1.
// The numbered files below the first free number move up by one; only when
// every number is taken is the last one deleted. A free number (a gap left by a
// failed shift, or a backup deleted by hand) is thus filled rather than pushed
// ahead, and a retry never deletes a second backup for one rotation.
bool RotatingLogSink::settle_moved_aside() {
  std::error_code ec;
  std::int64_t free_number = 1;
  while (free_number <= backups_ && std::filesystem::exists(numbered(free_number), ec))
    ++free_number;
  if (free_number > backups_) {
    free_number = backups_;
    if (!std::filesystem::remove(numbered(free_number), ec) || ec) return false;
  }
  for (std::int64_t n = free_number - 1; n >= 1; --n) {
    std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    if (ec) return false;
  }
  std::filesystem::rename(numbered(0), numbered(1), ec);
  return !ec;
}

bool RotatingLogSink::rotate() {
  // Closed first: Windows refuses to rename a file this process holds open too.
  stream_.close();
  std::error_code ec;
  bool rotated = true;
  if (backups_ > 0) {
    // A rotation that stopped half-way is finished before "host.log" moves.
    if (std::filesystem::is_regular_file(numbered(0), ec)) rotated = settle_moved_aside();
    if (rotated) {
      std::filesystem::rename(file_, numbered(0), ec);
      // Nothing has changed yet when "host.log" cannot move: every backup stays.
      rotated = !ec && settle_moved_aside();
    }
  } else {
    std::filesystem::remove(file_, ec);
    rotated = !ec;
  }
  open();
  return rotated;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const auto length = static_cast<std::int64_t>(formatted.size());
  // An empty file is never rotated, so a record longer than the limit still gets written.
  if (max_bytes_ > 0 && size_ > 0 && size_ + length >= max_bytes_) {
    if (records_until_retry_ > 0) {
      --records_until_retry_;
    } else if (!rotate()) {
      // Keep writing to the file as it is and try again a little later.
      records_until_retry_ = ROTATION_RETRY_RECORDS;
    }
  }
  if (!stream_.is_open()) return;
  stream_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
  if (stream_) {
    size_ += length;
  } else {
    stream_.clear();
  }
}

void RotatingLogSink::flush_() {
  stream_.flush();
}

namespace {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(BLANKS);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::int64_t int_from_env(const char* name, std::int64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  std::string_view text = trim_blanks(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars takes only '-'
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return fallback;
  }
  return value;
}

int log_level_from_env(bool verbose) {
  if (verbose) return LOG_LEVEL_DEBUG;
  const char* raw = std::getenv("TARVOK_QUEST_LOG_LEVEL");
  if (!raw) return LOG_LEVEL_INFO;
  std::string name(trim_blanks(raw));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, int> LEVELS[] = {
      {"DEBUG", 10}, {"INFO", 20},     {"WARNING", 30}, {"WARN", 30},
      {"ERROR", 40}, {"CRITICAL", 50}, {"FATAL", 50},   {"NOTSET", 0}};
  for (const auto& [level_text, level] : LEVELS) {
    if (name == level_text) return level;
  }
  return LOG_LEVEL_INFO;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

spdlog::level::level_enum level_from_number(int level) {
  if (level <= 0) return spdlog::level::trace;  // NOTSET writes everything
  if (level <= 10) return spdlog::level::debug;
  if (level <= 20) return spdlog::level::info;
  if (level <= 30) return spdlog::level::warn;
  if (level <= 40) return spdlog::level::err;
  return spdlog::level::critical;
}

void setup_logging(const LogSettings& settings) {
  std::vector<spdlog::sink_ptr> sinks;
  auto file_sink =
      std::make_shared<RotatingLogSink>(settings.file, settings.max_bytes, settings.backups);
  sinks.push_back(file_sink);
  if (settings.to_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>("tqr", sinks.begin(), sinks.end());
  logger->set_formatter(make_formatter());
  const auto level = level_from_number(settings.level);
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

std::string describe_error(const std::exception& error) {
  std::string text = type_name(error) + ": " + error.what();
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    text += " (code " + std::to_string(system->code().value()) + ")";
  }
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& nested) {
    text += spdlog::details::os::default_eol;
    text += "Caused by " + describe_error(nested);
  } catch (...) {
  }
  return text;
}

void log_error_details(spdlog::level::level_enum level, std::string_view message,
                       const std::exception& error) {
  spdlog::log(level, "{}{}{}", message, spdlog::details::os::default_eol, describe_error(error));
}

void log_error_details(spdlog::level::level_enum level, std::string_view message,
                       const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
    spdlog::log(level, "{}", message);
  } catch (const std::exception& e) {
    log_error_details(level, message, e);
  } catch (...) {
    spdlog::log(level, "{}{}unknown error", message, spdlog::details::os::default_eol);
  }
}

}  // namespace tqr::app
