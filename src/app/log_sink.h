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
//
// "host.log" is first moved aside to "host.log.0" and only then are the numbered
// files shifted, so a "host.log" that cannot be renamed (on Windows, while any
// other process has it open) changes nothing: the record goes on to the same
// file and the rotation is tried again ROTATION_RETRY_RECORDS records later.
// A shift that fails half-way leaves "host.log.0" and a gap; the next rotation
// finishes it and fills the gap before it deletes anything.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogSink(std::filesystem::path file, std::int64_t max_bytes, std::int64_t backups);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 public:
  static constexpr int ROTATION_RETRY_RECORDS = 16;

 private:
  void open();
  bool rotate();
  bool settle_moved_aside();
  std::filesystem::path numbered(std::int64_t n) const;

  std::filesystem::path file_;
  std::int64_t max_bytes_;
  std::int64_t backups_;
  std::ofstream stream_;
  std::int64_t size_ = 0;
  int records_until_retry_ = 0;  // after a failed rotation
};

}  // namespace tqr::app
