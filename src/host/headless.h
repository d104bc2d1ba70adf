#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tqr::app {
class HostConfig;
}

namespace tqr::host {

// Runs the host alone on the calling thread until Ctrl+C or a termination
// request: 0 then, 1 when the listener cannot be opened. Started from a
// console, it prints what a headset needs to pair (print_pairing_details) once
// the listener is open; that text never goes to the log.
int run_headless(app::HostConfig& config);

// The addresses and port to enter in the headset, the certificate fingerprint
// it will be shown and the pairing key: the only place a headless user can
// learn the key, which is otherwise stored protected and never logged.
void print_pairing_details(std::ostream& out, const app::HostConfig& config, std::uint16_t port,
                           const std::vector<std::string>& addresses);

}  // namespace tqr::host
