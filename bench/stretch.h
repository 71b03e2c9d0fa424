// What the benchmarks share to time a stretch of work: the process's CPU
// clock, and the mark the guest instruction counter (bench/qemu/,
// scripts/insn-count.sh) reads a stretch between: a syscall of a number no
// kernel knows, given as "--mark N" on the command line.
#ifndef BENCH_STRETCH_H_
#define BENCH_STRETCH_H_

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace bench {

// The process's CPU time, in seconds.
inline double cpu_now() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The syscall that marks a stretch; -1: none.
inline long g_mark = -1;
inline void mark() {
  if (g_mark >= 0) syscall(g_mark);
}

// Takes "PROGRAM --mark N": 1 when the command line is that (g_mark set), 0
// when it is not, -1 with a line on standard error when N is no number.
inline int take_mark(int argc, char** argv, const char* program) {
  if (argc != 3 || strcmp(argv[1], "--mark") != 0) return 0;
  char* end = nullptr;
  g_mark = strtol(argv[2], &end, 0);
  if (end == argv[2] || *end != '\0' || g_mark < 0) {
    fprintf(stderr, "%s: bad mark: %s\n", program, argv[2]);
    return -1;
  }
  return 1;
}

}  // namespace bench

#endif  // BENCH_STRETCH_H_
