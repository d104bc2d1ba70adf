#pragma once

namespace tqr::platform {

// Makes the display system's client library safe to use from several threads
// at once. The host grabs, injects and serves the clipboard on threads of their
// own, each with a display connection of its own. X11: XInitThreads, which must
// come before any other call of the library in the process, so main calls this
// first, before a window toolkit opens its own connection. Windows and systems
// without a display: nothing to do. Calling it again does nothing.
void prepare_display_threads();

}  // namespace tqr::platform
