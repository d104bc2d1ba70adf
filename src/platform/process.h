#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Child processes (the Tailscale CLI, FFmpeg), started directly without a shell
// and, on Windows, without a console window (CREATE_NO_WINDOW).
namespace tqr::platform {

// Which standard streams of the child are pipes to this process; the others are
// connected to the null device.
struct ChildStreams {
  bool input = false;
  bool output = true;
  bool error = true;
};

// One running child. Thread rule: one thread at a time may read the output, one
// the error output and one write the input, all three at once if need be;
// wait_for() and kill() may be called from any thread.
class ChildProcess {
 public:
  // Starts `program` with `args` (not counting the program itself). A program
  // without a folder part is looked up on the system's search path. Throws
  // std::system_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               ChildStreams streams = {});
  // Kills a child that still runs, waits for it and closes the pipes.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Blocking reads of at most `size` bytes; 0 means end of stream (also for a
  // stream that is not a pipe). Throw std::system_error on a read failure.
  std::size_t read_output(char* buffer, std::size_t size);
  std::size_t read_error(char* buffer, std::size_t size);

  // Writes every byte. Throws std::system_error, for example with a broken-pipe
  // error once the child has closed its input or ended.
  void write_input(const char* data, std::size_t size);
  // Asks for an input pipe that holds `bytes` (at most what the system allows)
  // so that a large write lands in one go instead of in turns with the child's
  // reads; the size the pipe has then. Windows sizes its pipes when they are
  // made: there, the size the system chose.
  std::size_t grow_input_pipe(std::size_t bytes);
  // Closes this end of the input pipe, so the child reads end of stream. Call it
  // from the thread that writes the input.
  void close_input();

  // The exit status once the child has ended, waiting at most `timeout` for it;
  // absent while it still runs. A child ended by a signal reports minus the signal.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

  // Ends the child at once; on Linux its whole process group, so helpers it
  // started die with it. Does nothing once the child has ended and been waited for.
  void kill();

  // Asks the child to end: SIGTERM to its process group on Linux, so it can
  // finish its output; Windows has no such request for a windowless child and
  // ends it as kill() does. Does nothing once the child has ended and been waited for.
  void terminate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The child ran past its time limit and was killed.
class ProcessTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessOutput {
  int exit_code = 0;
  std::string output;
  std::string error;
};

// Runs `program` to its end with both output streams captured and its input on
// the null device. A child still running after `time_limit` is killed and
// ProcessTimeout is thrown; every wait here is bounded by the limit (plus a short
// grace for the pipes to close after the kill). Throws std::system_error when the
// program cannot be started.
ProcessOutput run_captured(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit);

}  // namespace tqr::platform
