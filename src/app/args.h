#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace tqr::app {

struct Options {
  bool diagnostics = false;
  bool headless = false;
  bool show = false;
  bool self_test = false;
  bool verbose = false;
  std::optional<std::filesystem::path> config_dir;  // absolute, links resolved
  std::optional<std::string> connect;               // ADDRESS[:PORT] of --connect
};

struct ParsedArgs {
  std::optional<Options> options;  // absent when the process should end now
  int exit_status = 0;             // with no options: 0 for --version/--help, 2 for errors
};

// Reads the command line. "--version" and "--help" print to `out`; an unknown
// option or a missing value prints the usage and the error to `err`.
ParsedArgs parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tqr::app
