#include "app/entry.h"
#include "host/headless.h"

int main(int argc, char** argv) {
  tqr::app::ModeRunners runners;
  runners.headless = tqr::host::run_headless;
  return tqr::app::main_entry(argc, argv, runners);
}
