#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tqr::app {

// File sink with size rotation: before a record is written, if the file's size
// plus the record's length would reach `max_bytes`, "host.log" becomes
// "host.log.1", each older number moves up by one and the one beyond `backups`
// is deleted. Thread-safe (spdlog's base_sink takes the mutex).
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogSink(std::filesystem::path file, std::int64_t max_bytes, std::int64_t backups);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open();
  void rotate();
  std::filesystem::path numbered(std::int64_t n) const;

  std::filesystem::path file_;
  std::int64_t max_bytes_;
  std::int64_t backups_;
  std::ofstream stream_;
  std::int64_t size_ = 0;
};

}  // namespace tqr::app
