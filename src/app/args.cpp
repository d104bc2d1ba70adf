/*
 * Turns the command line into a ParsedArgs with one CLI11 parser whose options are bound to local
 * variables. Parsing fills those variables; help, version and errors leave early with no options
 * and an exit status. The two options that carry a value are copied into Options only after a
 * successful parse, so an absent one stays nullopt.
 */
#include "app/args.h"

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>

#include "app/version.h"

namespace tqr::app {

ParsedArgs parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(APP_NAME), "tarvok-quest-remote"};
  app.set_version_flag("--version", std::string(HOST_VERSION));
  Options options;
  // The parser keeps references to these locals and writes through them during parse(), so they
  // must stay in scope until it returns.
  std::string config_dir;
  // Flags take no value: "--headless=yes" is an error, not a yes.
  auto flag = [&](const char* name, bool& target, const char* help) {
    app.add_flag(name, target, help)->disable_flag_override();
  };
  flag("--diagnostics", options.diagnostics, "write a zip of logs and versions, then exit");
  // Given twice, the last one counts, as with most programs (a wrapper script
  // may name a folder that the user's own argument overrides).
  app.add_option("--config-dir", config_dir,
                 "folder of the configuration, the logs and the access record "
                 "(default: the per-user folder)")
      ->type_name("PATH")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string connect;
  app.add_option("--connect", connect,
                 "open one viewer window for the computer at ADDRESS (a saved device opens as "
                 "stored; a new one is paired with TARVOK_QUEST_PAIRING_KEY or the key asked "
                 "for, and saved); runs beside a running copy")
      ->type_name("ADDRESS[:PORT]");
  flag("--headless", options.headless,
       "run the host alone, without a window or tray icon, until interrupted");
  flag("--show", options.show, "show the control window; default startup stays in the system tray");
  flag("--self-test", options.self_test,
       "check that this computer can act as a host (identity, proof, one captured frame), then "
       "exit");
  flag("--verbose", options.verbose, "write DEBUG records to the log whatever the log level says");

  // CLI11 signals help and version by throwing as well, with types derived from ParseError. Their
  // handlers must come first, or both would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion&) {
    out << HOST_VERSION << '\n';
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& error) {
    err << app.help() << "error: " << error.what() << '\n';
    return {std::nullopt, 2};
  }
  if (app.count("--config-dir") > 0) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(config_dir, ec);
    if (ec) absolute = config_dir;
    // Resolves links in the part that exists and accepts a folder still to be created. Without
    // links, "cfg/../data" started from /home/u gives /home/u/data. On failure the merely absolute
    // path is kept.
    auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    options.config_dir = ec ? absolute : resolved;
  }
  if (app.count("--connect") > 0) options.connect = connect;
  return {options, 0};
}

}  // namespace tqr::app
