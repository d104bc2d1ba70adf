#include "app/entry.h"
#include "host/headless.h"
#include "host/mode_tools.h"

int main(int argc, char** argv) {
  tqr::app::ModeRunners runners;
  runners.headless = tqr::host::run_headless;
  runners.diagnostics = tqr::host::diagnostics_tools();
  runners.self_test = tqr::host::self_test_tools();
  return tqr::app::main_entry(argc, argv, runners);
}
