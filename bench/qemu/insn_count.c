/* Guest instruction counter for qemu's user-mode emulator (a TCG plugin).
 *
 * Counts the guest instructions a program executes, per vCPU (in user mode,
 * per guest thread), and prints one line when the program exits:
 *
 *   insn-count: pid=PID total=N vcpu0=N [vcpu1=N ...] [marks=M,M,...]
 *
 * total is the sum over the vCPUs; marks, when asked for, are the total at
 * each marker syscall, in order (see mark= below). A guest child made by
 * fork starts again from zero and prints its own line (with its own pid),
 * so the lines of a process tree add up without counting anything twice.
 *
 * Arguments (qemu-arm -plugin ./libinsn_count.so,ARG=VALUE,...):
 *   outfile=PATH  append the line to PATH (made 0644 if missing) instead of
 *                 qemu's plugin log (which needs -d plugin, and -D for a file)
 *   mark=NUM      a syscall number no kernel has: each call of it records the
 *                 running total, so that a program measures a stretch of its
 *                 own work exactly (the call fails with ENOSYS, as it does
 *                 natively); counts are exact there, since a syscall ends
 *                 the translation block that makes it
 *   inline=on     one shared counter added to by generated code instead of
 *                 a callback per block: faster, exact for a single thread
 *                 only; the line then has total= alone
 *
 * qemu ships no header for its plugins here, so the few declarations used
 * are below, written from the plugin API's documented C interface. The API
 * version a plugin declares must lie within the range the emulator accepts;
 * 1 is qemu 7.2's. Build with -DINSN_PLUGIN_API_VERSION=N for another. */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- the plugin API (stable C ABI) ---- */
#define INSN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t; /* not read here */
struct qemu_plugin_tb;

enum qemu_plugin_cb_flags {
  QEMU_PLUGIN_CB_NO_REGS,
  QEMU_PLUGIN_CB_R_REGS,
  QEMU_PLUGIN_CB_RW_REGS,
};
enum qemu_plugin_op {
  QEMU_PLUGIN_INLINE_ADD_U64,
};

typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index,
                                              int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                              uint64_t a8);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op,
                                              void* ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_outs(const char* string);

#ifndef INSN_PLUGIN_API_VERSION
#define INSN_PLUGIN_API_VERSION 1
#endif
INSN_EXPORT int qemu_plugin_version = INSN_PLUGIN_API_VERSION;
INSN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                    char** argv);

/* ---- the counter ---- */
enum {
  kMaxVcpus = 256, /* vCPUs past the last share its slot */
  kMaxMarks = 64,
  kLineSize = 8192,
};

static uint64_t g_counts[kMaxVcpus];
static uint64_t g_shared; /* the inline counter */
static bool g_inline;
static int64_t g_mark = -1;
static uint64_t g_marks[kMaxMarks];
static unsigned g_mark_count;
static bool g_marks_lost;
static pthread_mutex_t g_marks_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_outfile[4096];

static uint64_t total(void) {
  if (g_inline) return __atomic_load_n(&g_shared, __ATOMIC_RELAXED);
  uint64_t sum = 0;
  for (unsigned i = 0; i < kMaxVcpus; ++i) sum += __atomic_load_n(&g_counts[i], __ATOMIC_RELAXED);
  return sum;
}

/* Each vCPU adds only to its own slot (bar the shared last one). */
static void on_tb_exec(unsigned int vcpu_index, void* userdata) {
  unsigned slot = vcpu_index < kMaxVcpus ? vcpu_index : kMaxVcpus - 1;
  uint64_t n = (uint64_t)(uintptr_t)userdata;
  if (slot == kMaxVcpus - 1) {
    __atomic_fetch_add(&g_counts[slot], n, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&g_counts[slot], g_counts[slot] + n, __ATOMIC_RELAXED);
  }
}

static void on_tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  size_t n = qemu_plugin_tb_n_insns(tb);
  if (g_inline) {
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &g_shared, n);
  } else {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_tb_exec, QEMU_PLUGIN_CB_NO_REGS,
                                         (void*)(uintptr_t)n);
  }
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num, uint64_t a1,
                       uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                       uint64_t a8) {
  (void)id, (void)vcpu_index, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6;
  (void)a7, (void)a8;
  if (num != g_mark) return;
  uint64_t now = total();
  pthread_mutex_lock(&g_marks_lock);
  if (g_mark_count < kMaxMarks) {
    g_marks[g_mark_count++] = now;
  } else {
    g_marks_lost = true;
  }
  pthread_mutex_unlock(&g_marks_lock);
}

/* A forked guest child counts its own work only. */
static void after_fork_in_child(void) {
  memset(g_counts, 0, sizeof(g_counts));
  g_shared = 0;
  g_mark_count = 0;
  g_marks_lost = false;
  pthread_mutex_init(&g_marks_lock, NULL);
}

/* Appends printf-style text to line[*used], never past its end. */
static void add(char* line, size_t* used, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static void add(char* line, size_t* used, const char* format, ...) {
  if (*used >= kLineSize) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + *used, kLineSize - *used, format, args);
  va_end(args);
  if (n > 0) *used += (size_t)n < kLineSize - *used ? (size_t)n : kLineSize - *used;
}

static void on_exit_(qemu_plugin_id_t id, void* userdata) {
  (void)id, (void)userdata;
  char line[kLineSize];
  size_t used = 0;
  add(line, &used, "insn-count: pid=%ld total=%" PRIu64, (long)getpid(), total());
  if (!g_inline) {
    for (unsigned i = 0; i < kMaxVcpus; ++i) {
      if (g_counts[i] != 0) add(line, &used, " vcpu%u=%" PRIu64, i, g_counts[i]);
    }
  }
  if (g_mark >= 0) {
    add(line, &used, " marks=");
    for (unsigned i = 0; i < g_mark_count; ++i) {
      add(line, &used, "%s%" PRIu64, i == 0 ? "" : ",", g_marks[i]);
    }
    if (g_marks_lost) add(line, &used, ",lost");
  }
  if (used >= kLineSize - 1) used = kLineSize - 2;
  line[used++] = '\n';
  line[used] = '\0';
  if (g_outfile[0] == '\0') {
    qemu_plugin_outs(line);
    return;
  }
  int fd = open(g_outfile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, used) != (ssize_t)used) {
    fprintf(stderr, "insn-count: cannot write %s: %s\n", g_outfile, strerror(errno));
  }
  if (fd >= 0) close(fd);
}

static bool parse_number(const char* text, int64_t* value) {
  char* end = NULL;
  errno = 0;
  long long v = strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
  *value = v;
  return true;
}

INSN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                    char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (strncmp(arg, "outfile=", 8) == 0) {
      const char* path = arg + 8;
      /* Relative to the directory qemu started in: the guest may change its
       * own before it exits. */
      char cwd[2048] = "";
      if (path[0] != '/' && getcwd(cwd, sizeof(cwd)) == NULL) cwd[0] = '\0';
      int n = snprintf(g_outfile, sizeof(g_outfile), "%s%s%s", cwd, cwd[0] ? "/" : "", path);
      if (path[0] == '\0' || n < 0 || (size_t)n >= sizeof(g_outfile)) {
        fprintf(stderr, "insn-count: bad outfile: %s\n", path);
        return -1;
      }
    } else if (strncmp(arg, "mark=", 5) == 0) {
      if (!parse_number(arg + 5, &g_mark)) {
        fprintf(stderr, "insn-count: bad mark: %s\n", arg + 5);
        return -1;
      }
    } else if (strcmp(arg, "inline=on") == 0) {
      g_inline = true;
    } else if (strcmp(arg, "inline=off") == 0) {
      g_inline = false;
    } else {
      fprintf(stderr, "insn-count: unknown argument: %s\n", arg);
      return -1;
    }
  }
  pthread_atfork(NULL, NULL, after_fork_in_child);
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_tb_trans);
  if (g_mark >= 0) qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
  qemu_plugin_register_atexit_cb(id, on_exit_, NULL);
  return 0;
}
