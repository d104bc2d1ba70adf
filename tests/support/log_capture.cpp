#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace tqr::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  std::mutex records_mutex;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(records_mutex);
    records.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
  spdlog::set_default_logger(previous_);
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard lock(sink_->records_mutex);
  return sink_->records;
}

std::vector<std::string> LogCapture::find(spdlog::level::level_enum level,
                                          const std::string& prefix) const {
  std::vector<std::string> found;
  for (const auto& record : records()) {
    if (record.level == level && record.message.rfind(prefix, 0) == 0)
      found.push_back(record.message);
  }
  return found;
}

}  // namespace tqr::test
