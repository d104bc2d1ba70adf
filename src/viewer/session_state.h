#pragma once

#include <functional>
#include <string>

// What a viewer session tells its window about itself.
namespace tqr::viewer {

struct SessionState {
  enum class Kind {
    connecting,  // a run is opening the connection or authenticating
    connected,   // streaming; the text may be progress (files, clipboard, statistics)
    waiting,     // between runs, until the next attempt
    rejected,    // final: the host or the pin refused this viewer; nothing is retried
    closed,      // final: stop() ended the session
  };
  Kind kind = Kind::connecting;
  // While waiting: the wait before the next attempt, that attempt's number
  // (from 1) and why the last run ended.
  double wait_seconds = 0;
  int attempt = 0;
  std::string last_failure;
};

// Called with every change of state and every line of progress; `text` is
// what the window shows (never a marker to parse).
using StateCallback = std::function<void(const SessionState& state, const std::string& text)>;

}  // namespace tqr::viewer
