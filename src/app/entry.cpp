#include "app/entry.h"

#include <iostream>
#include <string_view>

#include "app/args.h"
#include "app/config.h"
#include "app/log.h"
#include "app/single_instance.h"
#include "app/text.h"
#include "platform/display_threads.h"
#include "platform/dpi.h"
#include "platform/folders.h"

namespace tqr::app {

namespace {

int not_available(std::string_view mode) {
  std::cerr << mode << " is not available in this build\n";
  spdlog::error("{} is not available in this build", mode);
  return 1;
}

}  // namespace

int main_entry(int argc, char** argv, const ModeRunners& runners) {
  // Before anything reads a screen size, so sizes and coordinates are physical pixels.
  platform::declare_dpi_aware();
  // Capture, input, the clipboard and the window toolkit reach the display from
  // threads of their own; the display library must know before its first call.
  platform::prepare_display_threads();

  const auto parsed = parse_args(argc, argv, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_status;
  const Options& options = *parsed.options;

  std::optional<HostConfig> config;
  try {
    config.emplace(options.config_dir.value_or(default_config_dir()));
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }

  LogSettings log;
  log.file = config->root / "host.log";
  log.max_bytes = int_from_env("TARVOK_QUEST_LOG_BYTES", DEFAULT_LOG_BYTES);
  log.backups = int_from_env("TARVOK_QUEST_LOG_BACKUPS", DEFAULT_LOG_BACKUPS);
  log.level = log_level_from_env(options.verbose);
  log.to_stderr = platform::has_console_stderr();
  try {
    setup_logging(log);
  } catch (const std::exception& error) {
    std::cerr << "Could not open the log: " << error.what() << '\n';
    return 1;
  }
  for (const auto& warning : config->load_warnings()) spdlog::warn("{}", warning);

  // The one-shot modes take no guard and open no port: they may run beside a
  // running host.
  if (options.diagnostics) {
    if (!runners.diagnostics) return not_available("diagnostics");
    try {
      const auto archive = collect_diagnostics(config->root, std::nullopt, *runners.diagnostics);
      std::cout << "DIAGNOSTICS: " << path_to_utf8(archive) << std::endl;
      return 0;
    } catch (const std::exception& error) {
      app::log_error_details(spdlog::level::err, "Could not write the diagnostics archive", error);
      std::cerr << "Could not write the diagnostics archive: " << error.what() << '\n';
      return 1;
    }
  }
  if (options.self_test) {
    if (!runners.self_test) return not_available("self-test");
    return self_test(*config, *runners.self_test, std::cout, std::cerr);
  }

  // A viewer window is no host: it opens no port and runs beside a running copy.
  if (options.connect) {
    if (!runners.viewer) return not_available("viewer");
    return runners.viewer(*config, *options.connect);
  }

  // One copy per user: a second start ends at once. A second start of the
  // desktop application asks the first to show its window, with or without
  // --show: a person who starts the program again is looking for it (and
  // without a system tray the window is the only way in). The guard's
  // destructor releases it on every way out.
  SingleInstance guard;
  try {
    if (!guard.acquire(options.show || !options.headless)) return 0;
  } catch (const std::exception& error) {
    app::log_error_details(spdlog::level::err, "Could not take the single-instance guard", error);
    std::cerr << error.what() << '\n';
    return 1;
  }
  if (options.headless) {
    if (!runners.headless) return not_available("headless host");
    return runners.headless(*config);
  }
  if (!runners.desktop) return not_available("desktop application");
  return runners.desktop(*config, options.show, guard);
}

}  // namespace tqr::app
