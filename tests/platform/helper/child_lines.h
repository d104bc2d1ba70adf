#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tqr::test {

// Path of the helper program built beside the platform tests.
inline std::filesystem::path platform_helper() {
  return TQR_PLATFORM_HELPER;
}

// A child whose standard output is read line by line on a thread of its own, so
// a test can wait for the next line with a bounded wait. The child is killed
// when the object goes away.
class ChildLines {
 public:
  explicit ChildLines(const std::vector<std::string>& args)
      : child_(platform_helper(), args,
               platform::ChildStreams{.input = true, .output = true, .error = false}),
        reader_([this] { read_lines(); }) {}

  ~ChildLines() {
    child_.kill();
    reader_.join();
  }

  // The next line, or absent when none came within `timeout` or the output ended.
  std::optional<std::string> next_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; })) {
      return std::nullopt;
    }
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    child_.write_input(text.data(), text.size());
  }

  platform::ChildProcess& process() { return child_; }

 private:
  void read_lines() {
    std::string pending;
    char buffer[256];
    for (;;) {
      std::size_t n = 0;
      try {
        n = child_.read_output(buffer, sizeof buffer);
      } catch (...) {
        n = 0;
      }
      std::lock_guard lock(mutex_);
      if (n == 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      pending.append(buffer, n);
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows text mode
        lines_.push_back(std::move(line));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
  }

  platform::ChildProcess child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace tqr::test
