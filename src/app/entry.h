#pragma once

#include <functional>

namespace tqr::app {

class HostConfig;

// The modes that live above this library (the host service and the desktop
// application) are handed in by the executable, so the application core does
// not depend on the layers built on top of it. An empty runner means the mode is
// not part of this build.
struct ModeRunners {
  // Runs the host on the calling thread until interrupted; returns the exit status.
  std::function<int(HostConfig&)> headless;
  // Runs the desktop application; returns the exit status.
  std::function<int(HostConfig&, bool show_on_start)> desktop;
};

// The whole start-up: options, configuration, log, then exactly one mode.
int main_entry(int argc, char** argv, const ModeRunners& runners = {});

}  // namespace tqr::app
