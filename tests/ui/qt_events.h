#pragma once

#include <functional>

// Running Qt's event loop from a test or a tool that has no loop of its own.
namespace tqr::test {

// Runs the Qt event loop for `ms` milliseconds, deleting what was handed to
// deleteLater on the way (processEvents alone leaves those).
void run_events(int ms);

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
bool wait_until(const std::function<bool()>& done, int ms = 10000);

}  // namespace tqr::test
