#pragma once

namespace tqr::platform {

// Makes every screen size and coordinate the process sees physical pixels.
// Windows: SetProcessDPIAware. Other systems have no scaling layer between the
// process and the display, so this does nothing there. Call it first thing in
// main, before any window or monitor query.
void declare_dpi_aware();

}  // namespace tqr::platform
