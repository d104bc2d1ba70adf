#pragma once

#include "app/diagnostics.h"
#include "app/self_test.h"

namespace tqr::host {

// The real pieces behind --diagnostics and --self-test: FFmpeg and its encoder
// as the H.264 stream finds them, Tailscale, the host's proofs, the screen
// capture and the JPEG decoder.
app::DiagnosticsTools diagnostics_tools();
app::SelfTestTools self_test_tools();

}  // namespace tqr::host
