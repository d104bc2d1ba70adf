#pragma once

// The real program running headless in a child process, for the measurement
// programs: its own configuration, data and runtime folders, a free port, and
// its pid for /proc figures.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tqr::bench {

// Resident memory (KiB) and CPU seconds (user + system) of a process, from /proc.
inline long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The pids of the running processes, from /proc.
inline std::vector<int> process_ids() {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The pid of a process whose command line holds every one of `parts`; -1 if
// there is none.
inline int pid_by_command_line(const std::vector<std::string>& parts) {
  for (const int pid : process_ids()) {
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    if (std::all_of(parts.begin(), parts.end(), [&line](const std::string& part) {
          return line.find(part) != std::string::npos;
        }))
      return pid;
  }
  return -1;
}

// A process and every process below it (its running children, theirs, ...),
// from /proc.
inline std::vector<int> process_tree(int pid) {
  std::map<int, std::vector<int>> children;
  for (const int pid_seen : process_ids()) {
    std::ifstream in("/proc/" + std::to_string(pid_seen) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent) children[parent].push_back(pid_seen);
  }
  std::vector<int> tree, pending{pid};
  while (!pending.empty()) {
    const int next = pending.back();
    pending.pop_back();
    tree.push_back(next);
    for (const int child : children[next]) pending.push_back(child);
  }
  return tree;
}

// CPU seconds, and resident memory (KiB), of a process with every process below it.
inline double tree_cpu_seconds(int pid) {
  double total = 0;
  for (const int member : process_tree(pid)) total += cpu_seconds(member);
  return total;
}
inline long tree_rss_kib(int pid) {
  long total = 0;
  for (const int member : process_tree(pid)) total += std::max(0L, rss_kib(member));
  return total;
}

class HeadlessHost {
 public:
  // `settings`: extra members of config.json, e.g. "\"fps\": 30" (may be empty).
  HeadlessHost(const std::filesystem::path& program, const std::string& settings = {})
      : dir_("tqr-measure"),
        data_("XDG_DATA_HOME", (dir_ / "data").string().c_str()),
        runtime_("XDG_RUNTIME_DIR", dir_.path().string().c_str()),
        config_dir_(dir_ / "config") {
    std::filesystem::create_directories(config_dir_);
    {
      // A free port: bind, note, release.
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::any(), 0});
      port_ = probe.local_endpoint().port();
    }
    test::write_file(
        config_dir_ / "config.json",
        "{\"port\": " + std::to_string(port_) + (settings.empty() ? "" : ", " + settings) + "}");
    config_.emplace(config_dir_);  // key and certificate exist before the host starts
    process_.emplace(program,
                     std::vector<std::string>{"--config-dir", config_dir_.string(), "--headless"},
                     platform::ChildStreams{false, false, false});
    for (int i = 0; i < 400 && log().find("Listening") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (log().find("Listening") == std::string::npos)
      throw std::runtime_error("the host did not start listening");
    // The process whose command line names this run's configuration folder.
    pid_ = pid_by_command_line({config_dir_.string(), "--headless"});
  }
  ~HeadlessHost() { process_->kill(); }

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  std::string key() const { return config_->pairing_key(); }
  const app::HostConfig& config() const { return *config_; }
  std::string log() const { return test::read_file(config_dir_ / "host.log"); }

 private:
  test::TempDir dir_;
  test::ScopedEnv data_;
  test::ScopedEnv runtime_;
  std::filesystem::path config_dir_;
  std::uint16_t port_ = 0;
  std::optional<app::HostConfig> config_;
  std::optional<platform::ChildProcess> process_;
  int pid_ = 0;
};

}  // namespace tqr::bench
