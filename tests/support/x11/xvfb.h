#pragma once

#include <sys/types.h>

#include <string>

namespace tqr::test {

// A private Xvfb server for one test: started on a display number the server
// picks itself (-displayfd), ready for connections when the constructor
// returns, and made the process's DISPLAY until the object goes away, when the
// server is stopped and the previous DISPLAY restored.
class XvfbDisplay {
 public:
  XvfbDisplay(int width, int height);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  // Descriptors the server holds open: its listening sockets and one per
  // connected client, so a change in it is a change in the clients.
  int open_descriptors() const;

 private:
  pid_t pid_ = -1;
  std::string name_;
  bool had_display_ = false;
  std::string old_display_;
};

// True when the Xvfb program is installed; tests that need it skip otherwise.
bool xvfb_available();

// Runs a shell command with DISPLAY set to the current display; returns its
// exit status and, when `output` is given, its standard output.
int run_command(const std::string& command, std::string* output = nullptr);

}  // namespace tqr::test
