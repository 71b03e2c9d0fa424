// What a fuzz target does when a result is wrong: print why and abort, so
// that libFuzzer keeps the input and the replay test fails.
#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

// Sends standard output to /dev/null, once for the process: the targets
// check results, not the tool's texts.
inline void fuzz_quiet_stdout() {
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  if (!quiet) abort();
}

#endif  // FUZZ_FUZZ_CHECK_H_
