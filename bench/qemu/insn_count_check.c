/* A program whose instruction counts are known, for checking the counter
 * (scripts/insn-figures.sh runs it first):
 *   - marks 1-2 and 3-4 each hold a loop of four instructions an iteration,
 *     1,000 and 101,000 iterations: the second stretch is exactly 400,000
 *     instructions longer than the first;
 *   - a second thread runs 200,000 iterations (800,000 instructions) on its
 *     own vCPU;
 *   - a forked child runs 50,000 iterations (200,000 instructions) and
 *     exits: its own line counts its work only, not the parent's before the
 *     fork.
 * Usage: insn_count_check MARK */
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static long g_mark;

static void loop(unsigned n) {
  __asm__ volatile(
      "1: subs %0, %0, #1\n"
      "   nop\n"
      "   nop\n"
      "   bne 1b\n"
      : "+r"(n)
      :
      : "cc");
}

static void* thread_main(void* unused) {
  (void)unused;
  loop(200000);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_mark = strtol(argv[1], NULL, 0);
  syscall(g_mark);
  loop(1000);
  syscall(g_mark);
  syscall(g_mark);
  loop(101000);
  syscall(g_mark);
  pthread_t thread;
  if (pthread_create(&thread, NULL, thread_main, NULL) != 0) return 1;
  pthread_join(thread, NULL);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    loop(50000);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}
