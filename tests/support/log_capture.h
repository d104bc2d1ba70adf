#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace tqr::test {

// Replaces spdlog's default logger for the life of the object with one that
// keeps every record (at every level), then puts the previous one back.
class LogCapture {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  // Records at `level` whose message begins with `prefix`.
  std::vector<std::string> find(spdlog::level::level_enum level, const std::string& prefix) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tqr::test
