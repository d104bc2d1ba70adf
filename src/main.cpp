#include "app/entry.h"

int main(int argc, char** argv) { return tqr::app::main_entry(argc, argv); }
