#pragma once

namespace tqr::test {

// A port P where P (all interfaces) and P + 1 (loopback) are both free now,
// for a host started with a real port: its TLS port and its control port.
// Throws std::runtime_error when none is found.
int free_port_pair();

// Whether a server could bind `port` on all interfaces now (false while a
// program listens there).
bool port_free(int port);
// Whether a program accepts connections on 127.0.0.1:`port` now.
bool port_listening(int port);

}  // namespace tqr::test
