#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/diagnostics.h"
#include "app/self_test.h"

namespace tqr::app {

class HostConfig;
class SingleInstance;

// The modes that live above this library (the host service and the desktop
// application) are handed in by the executable, so the application core does
// not depend on the layers built on top of it. An empty runner means the mode is
// not part of this build.
struct ModeRunners {
  // Runs the host on the calling thread until interrupted; returns the exit status.
  std::function<int(HostConfig&)> headless;
  // Runs the desktop application; returns the exit status. It receives the
  // single-instance guard to watch for show requests and to release on exit.
  std::function<int(HostConfig&, bool show_on_start, SingleInstance& guard)> desktop;
  // Runs one viewer window for an address ("--connect") until it closes; takes
  // no guard, so it works beside a running copy.
  std::function<int(HostConfig&, const std::string& address)> viewer;
  // The video and host pieces that --diagnostics and --self-test report on.
  std::optional<DiagnosticsTools> diagnostics;
  std::optional<SelfTestTools> self_test;
};

// The whole start-up: options, configuration, log, then exactly one mode.
int main_entry(int argc, char** argv, const ModeRunners& runners = {});

}  // namespace tqr::app
