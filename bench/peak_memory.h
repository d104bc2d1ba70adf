#pragma once

#include <fstream>
#include <string>

namespace tqr::bench {

// The highest resident memory of this process so far (KiB), from /proc; -1
// where the system does not say.
inline long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace tqr::bench
