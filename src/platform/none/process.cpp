#include "platform/process.h"

#include <system_error>

namespace tqr::platform {

// A system without processes of its own: nothing can be started.
struct ChildProcess::Impl {};

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>&,
                           ChildStreams) {
  throw std::system_error(
      std::make_error_code(std::errc::function_not_supported),
      "Could not start " + program.string() + ": child processes are not available on this system");
}

ChildProcess::~ChildProcess() = default;
std::size_t ChildProcess::read_output(char*, std::size_t) {
  return 0;
}
std::size_t ChildProcess::read_error(char*, std::size_t) {
  return 0;
}
void ChildProcess::write_input(const char*, std::size_t) {
  throw std::system_error(std::make_error_code(std::errc::broken_pipe), "No child process");
}
void ChildProcess::close_input() {}
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds) {
  return -1;
}
void ChildProcess::kill() {}
void ChildProcess::terminate() {}

}  // namespace tqr::platform
