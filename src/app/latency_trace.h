#pragma once

// Stage times of a picture's way from the remote screen to the viewer's window,
// for the latency measurements in bench/. Off unless the environment variable
// TQR_LATENCY_TRACE names a file when the process first traces; then each call
// appends one line "<stage> <steady-clock nanoseconds>" to it. The steady clock
// is the system's monotonic clock, so a host's and a viewer's lines on one
// machine compare directly.
namespace tqr::app {

// Stages in their order: "captured", "encoded", "sent" (host), "received",
// "decoded", "posted", "painted" (viewer). Cheap when tracing is off.
void trace_stage(const char* stage);

}  // namespace tqr::app
