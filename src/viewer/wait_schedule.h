#pragma once

// When the viewer tries again after a connection run ends: 2, 4, 8, 16, then
// 30 s between attempts, counted from the last stable run; a run that
// streamed for 30 s or more was stable, and the attempt after it waits only
// 0.3 s. Pure arithmetic: the supervisor sleeps, this only says how long.
namespace tqr::viewer {

inline constexpr double RECONNECT_BASE_SECONDS = 2.0;
inline constexpr double RECONNECT_MAX_SECONDS = 30.0;
inline constexpr double RECONNECT_STABLE_SECONDS = 30.0;
inline constexpr double RECONNECT_FIRST_SECONDS = 0.3;

// The wait before reconnection attempt `attempt` (from 1): 2, 4, 8, 16, then 30 s.
double reconnect_delay_seconds(int attempt);

class WaitSchedule {
 public:
  struct Wait {
    double seconds = 0;
    int attempt = 0;  // the attempt this wait comes before, from 1
  };

  // A run ended and is worth another; `stable` when it streamed for
  // RECONNECT_STABLE_SECONDS or longer.
  Wait after_run(bool stable);
  // The count starts again (the H.264 decoder failed: the next run asks for JPEG).
  void restart() { attempt_ = 0; }
  int attempt() const { return attempt_; }

 private:
  int attempt_ = 0;
};

}  // namespace tqr::viewer
