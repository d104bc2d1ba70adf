#pragma once

namespace tqr::app {
class HostConfig;
}

namespace tqr::host {

// Runs the host alone on the calling thread until Ctrl+C or a termination
// request: 0 then, 1 when the listener cannot be opened.
int run_headless(app::HostConfig& config);

}  // namespace tqr::host
