#pragma once

#include <cstdio>
#include <cstdlib>

// An invariant of the code under test; a violation is a finding, so it aborts
// with a message and libFuzzer keeps the input that caused it.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
