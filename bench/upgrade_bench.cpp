// Measures whole upgrades (`update -u`) on simulated boards, as processes:
//   - peak resident memory for an 8 MiB and a 64 MiB image (goal: the same
//     within 10%: the payload goes through one page buffer), and the memory
//     an upgrade needs with the image it reads from /dev/shm (a RAM disk);
//   - the processes the upgrade starts (goal: one flash_erase per written
//     partition and the ubidetach, nothing for the cache drop or sync);
//   - the host CPU time of the upgrade beside the floor of the same data
//     movement done directly: reading the image twice (verification and
//     write) and writing and reading back its payloads once (goal <= 1.5x);
//   - the flash-device time the board's timing model estimates, beside its
//     floor: each payload page programmed and read back once, each block
//     the payloads need erased once, and one environment store; and the
//     environment stores of the upgrade with their device time;
//   - the CPU time of `upctl check` of the image beside that of update -u's
//     verification step alone: a run of `update -u` on a copy whose last
//     checked payload has its last byte changed, which verifies every
//     payload and stops there (goal <= 1.2x: the check reads the image once);
//   - the same image installed by `upctl install -` from a pipe on an equal
//     board with nothing in /dev/shm: its peak resident memory (goal: the
//     same for both images, and at most 4 MiB plus the held payload beside
//     the shared libraries' resident pages), its flash-device time and CPU
//     time, beside update -u's; and once more for the 64 MiB image with a
//     boot loader payload, which the streamed install holds in memory.
// Every CPU ratio is paired: both sides run in the same round, one right
// after the other (which one first alternates), and the ratio printed is
// the median of the per-round ratios with their range (bench/paired.h).
// Usage: upgrade_bench [--runs N]   (rounds, default 7; the programs are
// found beside it)
//        upgrade_bench [--runs N] --against DIR
// With --against, only the host CPU time of whole upgrades of the 64 MiB
// image, without a key and with one (a signed image, its key on the
// board), by this build's programs beside the programs in DIR (another
// build's bin folder, such as an older commit's): each build makes its own
// boards, keys and images with its own boardsim and mkupfw from the same
// payloads, the two builds' upgrades run alternately in every round, and
// the difference and the ratio printed are the medians of the rounds' own.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/stretch.h"
#include "common/crc32.h"
#include "sim/board.h"
#include "sim/flash.h"

namespace {

std::string g_bin;

std::string program(const char* name) { return g_bin + "/" + name; }

struct Child {
  int status = -1;
  double cpu_s = 0;
  long max_rss_kib = 0;
  // Resident at its exit, in KiB: all of it, anonymous memory (heap,
  // stacks, data), pages of files (the program and its shared libraries),
  // and of those the shared libraries' alone.
  long rss_kib = 0;
  long anon_kib = 0;
  long file_kib = 0;
  long library_kib = 0;
};

// The resident pages of the shared libraries mapped into `pid`, in KiB.
long library_kib(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
  long total = 0;
  bool library = false;
  for (std::string line; std::getline(maps, line);) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && line.find(' ') > colon) {
      // A field of the mapping above ("Rss:      12 kB").
      if (library && line.rfind("Rss:", 0) == 0) total += atol(line.c_str() + 4);
      continue;
    }
    // A mapping's line: its path is the last field.
    const size_t slash = line.find('/');
    library = slash != std::string::npos && line.find(".so", slash) != std::string::npos;
  }
  return total;
}

// The stopped process `pid`'s peak resident memory (its own high-water mark
// since exec) and its resident memory now by kind, in KiB.
void read_memory(pid_t pid, Child* c) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) c->max_rss_kib = atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) c->rss_kib = atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) c->anon_kib = atol(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) c->file_kib = atol(line.c_str() + 8);
  }
  c->library_kib = library_kib(pid);
}

// Runs a program and measures it. The peak memory is read when the process
// is about to exit (a traced exit stop): the rusage figure would also count
// the memory of this process, which the child shares until its exec.
// `input`: the descriptor given to it as standard input (-1: this one's).
Child run(const std::vector<std::string>& argv, const std::string& board, int input = -1) {
  Child c;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (input >= 0) {
      dup2(input, 0);
      close(input);
    }
    if (!board.empty()) setenv("UPDATE_BOARD", board.c_str(), 1);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof(ru));
  bool options_set = false;
  for (;;) {
    if (wait4(pid, &status, 0, &ru) < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    long forward = 0;
    if (!options_set) {
      // The stop at exec.
      // ptrace takes its options and signals in the pointer argument.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));  // NOLINT(performance-no-int-to-ptr)
      options_set = true;
    } else if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
      read_memory(pid, &c);
    } else {
      forward = signal;
    }
    ptrace(PTRACE_CONT, pid, nullptr,
           reinterpret_cast<void*>(forward));  // NOLINT(performance-no-int-to-ptr)
  }
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  c.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return c;
}

// Runs `upctl install -` on `board` with the file `image` as its standard
// input, written into a pipe by a child process of this one as fast as the
// pipe takes it.
Child run_streamed(const std::string& image, const std::string& board) {
  int ends[2];
  if (pipe(ends) != 0) exit(1);
  pid_t feeder = fork();
  if (feeder == 0) {
    close(ends[0]);
    int in = open(image.c_str(), O_RDONLY);
    std::vector<unsigned char> buffer(64 * 1024);
    for (ssize_t n; in >= 0 && (n = read(in, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(ends[1], buffer.data() + done, static_cast<size_t>(n - done));
        if (w <= 0) _exit(1);
        done += w;
      }
    }
    _exit(0);
  }
  close(ends[1]);
  Child c = run({program("upctl"), "install", "-"}, board, ends[0]);
  close(ends[0]);
  int status = 0;
  waitpid(feeder, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "the pipe into upctl install - on %s was not taken whole\n", board.c_str());
    exit(1);
  }
  return c;
}

void write_blob(const std::string& path, size_t size, unsigned seed) {
  std::vector<unsigned char> data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

struct Setup {
  std::string dir;                 // the board
  std::string image;               // host path of the image (inside the board's root)
  std::vector<uint32_t> payloads;  // their sizes in bytes
};

// A fresh default board and an image of about `mib` MiB in its /dev/shm;
// with `held` bytes, the image also has a boot loader payload of that size
// (a newer version than the board's, so it is installed).
Setup prepare(const std::string& work, int mib, int index, uint32_t held = 0) {
  Setup s;
  s.dir = work + "/board-" + std::to_string(mib) + "-" + std::to_string(index);
  sim::BoardOptions options;
  if (sim::create_board(s.dir, options) != 0) exit(1);
  const uint32_t mi = 1u << 20;
  // Kernel, root file system and (for the large image) an AI payload, each
  // within its partition (4, 40 and 30 MiB).
  uint32_t ker = mib >= 64 ? 7 * mi / 2 : 3 * mi;
  uint32_t fs = mib >= 64 ? 38 * mi : 5 * mi;
  uint32_t ai = mib >= 64 ? 45 * mi / 2 : 0;
  std::string k = work + "/ker.bin", f = work + "/fs.bin", a = work + "/ai.bin";
  sim::write_payload(k, "kernel bench", ker);
  sim::write_payload(f, "rootfs bench", fs);
  std::vector<std::string> argv = {
      program("mkupfw"), "-o", "", "--ai-mask", "1", "ker:45.9.1.3:" + k, "fs:45.9.1.3:" + f};
  if (ai != 0) {
    write_blob(a, ai, 7);
    argv.push_back("ai:45.9.1.3:" + a);
  }
  if (held != 0) {
    const std::string b = work + "/bld.bin";
    sim::write_payload(b, "boot loader bench", held);
    argv.push_back("bld:45.7.0.90:" + b);
  }
  std::filesystem::create_directories(s.dir + "/root/dev/shm");
  s.image = s.dir + "/root/dev/shm/upfw.bin";
  argv[2] = s.image;
  if (run(argv, "").status != 0) {
    fprintf(stderr, "mkupfw failed\n");
    exit(1);
  }
  s.payloads = {ker, fs};
  if (ai != 0) s.payloads.push_back(ai);
  return s;
}

// The floor: the image read twice (once with its CRC), the payloads written
// once to a flash-sized file and read back once with their CRC, 64 KiB at a
// time.
double floor_cpu(const std::string& image, const std::string& scratch) {
  std::vector<unsigned char> buffer(64 * 1024);
  double start = bench::cpu_now();
  int in = open(image.c_str(), O_RDONLY);
  off_t size = lseek(in, 0, SEEK_END);
  uint32_t crc = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (off_t at = 0; at < size;) {
      ssize_t n = pread(in, buffer.data(), buffer.size(), at);
      if (n <= 0) break;
      if (pass == 0) crc = crc32(crc, buffer.data(), static_cast<size_t>(n));
      at += n;
    }
  }
  int out = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  for (off_t at = 2048; at < size;) {
    ssize_t n = pread(in, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    if (pwrite(out, buffer.data(), static_cast<size_t>(n), at) != n) break;
    at += n;
  }
  for (off_t at = 2048; at < size;) {
    ssize_t n = pread(out, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    crc = crc32(crc, buffer.data(), static_cast<size_t>(n));
    at += n;
  }
  close(out);
  close(in);
  unlink(scratch.c_str());
  double cpu = bench::cpu_now() - start;
  if (crc == 0x12345678) printf(" ");  // keeps the work observable
  return cpu;
}

// CPU time of one pass over the file in reads of `chunk` bytes.
double read_pass_cpu(const std::string& path, size_t chunk) {
  std::vector<unsigned char> buffer(chunk);
  double start = bench::cpu_now();
  int in = open(path.c_str(), O_RDONLY);
  while (read(in, buffer.data(), chunk) > 0) {
  }
  close(in);
  return bench::cpu_now() - start;
}

// A copy of the image whose last payload (the last one the verification
// reaches) has its last byte changed.
void write_corrupted_copy(const std::string& image, const std::string& copy) {
  std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
  int fd = open(copy.c_str(), O_RDWR);
  unsigned char header[2048];
  if (fd < 0 || pread(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    exit(1);
  }
  uint64_t last = 0;
  for (int slot = 0; slot < 7; ++slot) {
    const unsigned char* e = header + 80 * slot;
    uint32_t offset = e[0] | e[1] << 8 | e[2] << 16 | static_cast<uint32_t>(e[3]) << 24;
    uint32_t size = e[4] | e[5] << 8 | e[6] << 16 | static_cast<uint32_t>(e[7]) << 24;
    if (offset != 0 && size != 0) last = static_cast<uint64_t>(offset) + size - 1;
  }
  unsigned char byte = 0;
  if (pread(fd, &byte, 1, static_cast<off_t>(last)) != 1) exit(1);
  byte ^= 0x5A;
  if (pwrite(fd, &byte, 1, static_cast<off_t>(last)) != 1) exit(1);
  close(fd);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Device time of the operations the timing model knows, in seconds.
double page_read_s(uint64_t pages, const sim::BoardOptions& board) {
  return static_cast<double>(
             pages * (sim::kPageReadNs + (board.page_size + board.oob_size) * sim::kBusNsPerByte)) /
         1e9;
}

double page_program_s(uint64_t pages, const sim::BoardOptions& board) {
  return static_cast<double>(pages * (sim::kPageProgramNs +
                                      (board.page_size + board.oob_size) * sim::kBusNsPerByte)) /
         1e9;
}

double block_erase_s(uint64_t blocks) {
  return static_cast<double>(blocks * sim::kBlockEraseNs) / 1e9;
}

// The device-time floor of writing `payloads`, given the device time of one
// environment store.
double device_floor_s(const std::vector<uint32_t>& payloads, const sim::BoardOptions& board,
                      double store_s) {
  uint64_t pages = 0, blocks = 0;
  for (uint32_t size : payloads) {
    pages += (size + board.page_size - 1) / board.page_size;
    blocks += (size + board.block_size - 1) / board.block_size;
  }
  return page_program_s(pages, board) + page_read_s(pages, board) + block_erase_s(blocks) + store_s;
}

double median_ms(const std::vector<double>& seconds) {
  return bench::spread_of(seconds).median * 1e3;
}

// One build's whole upgrade of the 64 MiB image on a fresh board: its CPU
// time. `bin`: the build's programs; `keyed`: a signed image, its key on
// the board.
double build_upgrade_cpu(const std::string& bin, const std::string& work, const std::string& name,
                         bool keyed, int round) {
  const std::string board =
      work + "/" + name + (keyed ? "-key-" : "-plain-") + std::to_string(round);
  std::vector<std::string> create = {bin + "/boardsim", "create", board};
  if (keyed) {
    create.push_back("--key");
    create.push_back(work + "/" + name + ".pub");
  }
  if (run(create, "").status != 0) {
    fprintf(stderr, "%s/boardsim create failed\n", bin.c_str());
    exit(1);
  }
  std::filesystem::create_directories(board + "/root/dev/shm");
  std::filesystem::copy_file(work + "/" + name + (keyed ? "-signed.bin" : "-plain.bin"),
                             board + "/root/dev/shm/upfw.bin");
  const Child c = run({bin + "/update", "-u", "/dev/shm/upfw.bin"}, board);
  if (c.status != 0) {
    fprintf(stderr, "%s/update -u failed with status %d on %s\n", bin.c_str(), c.status,
            board.c_str());
    exit(1);
  }
  std::filesystem::remove_all(board);
  return c.cpu_s;
}

// This build's whole upgrades against another build's (--against).
int compare_builds(const std::string& other, int runs, const std::string& work) {
  const std::string builds[2] = {g_bin, other};
  const char* names[2] = {"this", "other"};
  const uint32_t mi = 1u << 20;
  const std::string k = work + "/ker.bin", f = work + "/fs.bin", a = work + "/ai.bin";
  sim::write_payload(k, "kernel bench", 7 * mi / 2);
  sim::write_payload(f, "rootfs bench", 38 * mi);
  write_blob(a, 45 * mi / 2, 7);
  for (int b = 0; b < 2; ++b) {
    // The key files are written into the working folder, which the child
    // inherits.
    if (chdir(work.c_str()) != 0 ||
        run({builds[b] + "/mkupfw", "--keygen", names[b]}, "").status != 0) {
      fprintf(stderr, "%s/mkupfw --keygen failed\n", builds[b].c_str());
      return 1;
    }
    for (bool keyed : {false, true}) {
      std::vector<std::string> pack = {
          builds[b] + "/mkupfw",
          "-o",
          work + "/" + names[b] + (keyed ? "-signed.bin" : "-plain.bin"),
          "--ai-mask",
          "1",
          "ker:45.9.1.3:" + k,
          "fs:45.9.1.3:" + f,
          "ai:45.9.1.3:" + a};
      if (keyed) {
        pack.push_back("--sign");
        pack.push_back(work + "/" + names[b] + ".key");
      }
      if (run(pack, "").status != 0) {
        fprintf(stderr, "%s/mkupfw failed\n", builds[b].c_str());
        return 1;
      }
    }
  }
  printf(
      "upgrade_bench: whole update -u of the 64 MiB image, host CPU, this build (%s) against %s, "
      "%d rounds; times are medians, the difference and the ratio the medians of the rounds' own "
      "(range in brackets)\n",
      g_bin.c_str(), other.c_str(), runs);
  for (bool keyed : {false, true}) {
    std::vector<double> cpu[2];
    for (int i = 0; i < runs; ++i) {
      for (int side = 0; side < 2; ++side) {
        const int b = (side == 0) != bench::reversed_round(i) ? 0 : 1;
        cpu[b].push_back(build_upgrade_cpu(builds[b], work, names[b], keyed, i));
      }
    }
    std::vector<double> difference;
    for (int i = 0; i < runs; ++i) difference.push_back((cpu[0][i] - cpu[1][i]) * 1e3);
    const bench::Spread d = bench::spread_of(difference);
    printf(
        "  %s: this %.1f ms, other %.1f ms; this - other %.1f ms [%.1f, %.1f]; this / other %s\n",
        keyed ? "with a key (signed image)" : "without a key", median_ms(cpu[0]), median_ms(cpu[1]),
        d.median, d.low, d.high, bench::format_ratio(bench::ratio_spread(cpu[0], cpu[1])).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::string against;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 == argc) {
      fprintf(stderr, "usage: upgrade_bench [--runs N] [--against DIR]\n");
      return 2;
    }
    if (strcmp(argv[i], "--runs") == 0) {
      runs = std::max(1, atoi(argv[i + 1]));
    } else if (strcmp(argv[i], "--against") == 0) {
      against = argv[i + 1];
    } else {
      fprintf(stderr, "usage: upgrade_bench [--runs N] [--against DIR]\n");
      return 2;
    }
  }
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  g_bin = std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path();
  char pattern[] = "/tmp/upgrade-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string work = pattern;
  if (!against.empty()) {
    const int r = compare_builds(against, runs, work);
    std::filesystem::remove_all(work);
    return r;
  }
  const sim::BoardOptions board;  // the default board's geometry

  printf(
      "upgrade_bench: whole upgrades on a default simulated board, %d rounds; each ratio is the "
      "median of the per-round ratios of two runs in the same round (range in brackets), times "
      "are medians\n",
      runs);
  long rss[2] = {0, 0};
  long needed[2] = {0, 0};
  long streamed_rss[2] = {0, 0};
  long streamed_rest[2] = {0, 0};  // less the shared libraries
  int which = 0;
  for (int mib : {8, 64}) {
    long max_rss_kib = 0;
    long image_kib = 0;
    std::vector<double> upgrade_cpu, floor_cpu_s, check_cpu, verify_cpu;
    // Parts of the upgrade's CPU time that the floor does not have: the
    // process start with the first environment load (`update -v`), and the
    // image verification's 1024-byte reads beside the same pass in 64 KiB.
    std::vector<double> start_cpu, small_reads, large_reads;
    sim::Figures figures;
    // The same image installed by `upctl install -` from a pipe on an equal
    // board, and the start of upctl alone (a usage error: the program and
    // its shared libraries).
    std::vector<double> stream_cpu;
    Child stream_peak, upctl_start, upgrade_peak;
    long update_start_kib = 0;
    sim::Figures stream_figures;
    std::vector<std::string> commands;
    std::vector<uint32_t> payloads;
    for (int i = 0; i < runs; ++i) {
      Setup s = prepare(work, mib, i);
      payloads = s.payloads;
      image_kib = static_cast<long>(std::filesystem::file_size(s.image) / 1024);
      small_reads.push_back(read_pass_cpu(s.image, 1024));
      large_reads.push_back(read_pass_cpu(s.image, 64 * 1024));
      const Child start = run({program("update"), "-v"}, s.dir);
      start_cpu.push_back(start.cpu_s);
      update_start_kib = std::max(update_start_kib, start.max_rss_kib);
      const Child usage = run({program("upctl"), "install"}, "");
      if (usage.max_rss_kib > upctl_start.max_rss_kib) upctl_start = usage;
      // The check and the verification alone, in either order; both before
      // the upgrade, which changes the board.
      write_corrupted_copy(s.image, s.dir + "/root/dev/shm/bad.bin");
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) != bench::reversed_round(i)) {
          Child check = run({program("upctl"), "check", "/dev/shm/upfw.bin"}, s.dir);
          if (check.status != 0) {
            fprintf(stderr, "upctl check predicts a failure on %s\n", s.dir.c_str());
            return 1;
          }
          check_cpu.push_back(check.cpu_s);
        } else {
          Child verify = run({program("update"), "-u", "/dev/shm/bad.bin"}, s.dir);
          if (verify.status != 254) {  // -2: the verification failed
            fprintf(stderr, "update -u of the changed copy gave %d, not -2\n", verify.status);
            return 1;
          }
          verify_cpu.push_back(verify.cpu_s);
          // The upgrade starts from the board as it was: no log of the
          // failed run.
          std::filesystem::remove(s.dir + "/root/mnt/nand/upfw.log");
        }
      }
      std::filesystem::remove(s.dir + "/root/dev/shm/bad.bin");
      // The board of the streamed install, with the same history: the failed
      // run (its gate's stores made) on a board whose /dev/shm then holds
      // nothing.
      const std::string streamed_board = s.dir + "-stream";
      if (sim::create_board(streamed_board, sim::BoardOptions()) != 0) exit(1);
      const std::string streamed_bad = streamed_board + "/root/dev/shm/bad.bin";
      std::filesystem::create_directories(streamed_board + "/root/dev/shm");
      write_corrupted_copy(s.image, streamed_bad);
      if (run({program("update"), "-u", "/dev/shm/bad.bin"}, streamed_board).status != 254) {
        fprintf(stderr, "update -u of the changed copy did not give -2 on %s\n",
                streamed_board.c_str());
        return 1;
      }
      std::filesystem::remove(streamed_bad);
      std::filesystem::remove(streamed_board + "/root/mnt/nand/upfw.log");
      // The upgrade and its floor, in either order.
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) != bench::reversed_round(i)) {
          floor_cpu_s.push_back(floor_cpu(s.image, work + "/scratch"));
        } else {
          Child c = run({program("update"), "-u", "/dev/shm/upfw.bin"}, s.dir);
          if (c.status != 0) {
            fprintf(stderr, "update -u failed with status %d on %s\n", c.status, s.dir.c_str());
            return 1;
          }
          upgrade_cpu.push_back(c.cpu_s);
          max_rss_kib = std::max(max_rss_kib, c.max_rss_kib);
          if (c.max_rss_kib >= upgrade_peak.max_rss_kib) upgrade_peak = c;
          sim::last_run_figures(s.dir, &figures);
          commands = read_lines(s.dir + "/commands.log");
        }
      }
      // The streamed install of the same image.
      Child streamed = run_streamed(s.image, streamed_board);
      if (streamed.status != 0) {
        fprintf(stderr, "upctl install - failed with status %d on %s\n", streamed.status,
                streamed_board.c_str());
        return 1;
      }
      stream_cpu.push_back(streamed.cpu_s);
      if (streamed.max_rss_kib > stream_peak.max_rss_kib) stream_peak = streamed;
      sim::last_run_figures(streamed_board, &stream_figures);
      std::filesystem::remove_all(streamed_board);
      std::filesystem::remove_all(s.dir);
    }
    rss[which] = max_rss_kib;
    needed[which] = max_rss_kib + image_kib;
    streamed_rss[which] = stream_peak.max_rss_kib;
    streamed_rest[which] = stream_peak.rss_kib - stream_peak.library_kib;
    which++;
    printf("%d MiB image\n", mib);
    printf(
        "  memory: peak RSS %ld KiB (highest of the rounds) + the image in /dev/shm %ld KiB = %ld "
        "KiB\n",
        max_rss_kib, image_kib, max_rss_kib + image_kib);
    printf("  CPU: update -u %.1f ms, floor %.1f ms: %s (goal <= 1.50x)\n", median_ms(upgrade_cpu),
           median_ms(floor_cpu_s),
           bench::format_ratio(bench::ratio_spread(upgrade_cpu, floor_cpu_s)).c_str());
    printf(
        "  fixed parts: process start (update -v) %.1f ms; the image in 1 KiB reads %.1f ms "
        "(in 64 KiB reads %.1f ms)\n",
        median_ms(start_cpu), median_ms(small_reads), median_ms(large_reads));
    printf("  upctl check %.1f ms; update -u verification alone %.1f ms: %s (goal <= 1.20x)\n",
           median_ms(check_cpu), median_ms(verify_cpu),
           bench::format_ratio(bench::ratio_spread(check_cpu, verify_cpu)).c_str());
    // The flash figures are those of the timing model: the same in every
    // round (the last one's are shown).
    const double store_s =
        block_erase_s(figures.env_block_erases) + page_program_s(figures.env_page_programs, board);
    const double one_store_s =
        figures.env_stores > 0 ? store_s / static_cast<double>(figures.env_stores) : 0;
    const double flash_s = static_cast<double>(figures.flash_ns) / 1e9;
    const double floor_s = device_floor_s(payloads, board, one_store_s);
    printf(
        "  flash-device time %.2f s; floor %.2f s (each payload page programmed and read back "
        "once, each needed block erased once, one store): %.3fx\n",
        flash_s, floor_s, flash_s / floor_s);
    printf(
        "  environment: %llu stores, %.1f ms of device time (%.1f ms each: %llu block erases, "
        "%llu page programs); %llu page reads there, %.1f ms\n",
        static_cast<unsigned long long>(figures.env_stores), store_s * 1e3, one_store_s * 1e3,
        static_cast<unsigned long long>(figures.env_block_erases),
        static_cast<unsigned long long>(figures.env_page_programs),
        static_cast<unsigned long long>(figures.env_page_reads),
        page_read_s(figures.env_page_reads, board) * 1e3);
    printf(
        "  flash: %llu page reads, %llu page programs, %llu block erases; "
        "%llu syncs, %llu cache drops (no processes); slept %.1f s\n",
        static_cast<unsigned long long>(figures.page_reads),
        static_cast<unsigned long long>(figures.page_programs),
        static_cast<unsigned long long>(figures.block_erases),
        static_cast<unsigned long long>(figures.syncs),
        static_cast<unsigned long long>(figures.cache_drops),
        static_cast<double>(figures.slept_us) / 1e6);
    printf("  processes: %zu\n", commands.size());
    for (const auto& c : commands) printf("    %s\n", c.c_str());
    // The streamed install beside update -u of the same image.
    const double stream_flash_s = static_cast<double>(stream_figures.flash_ns) / 1e9;
    printf(
        "  upctl install - (from a pipe, nothing in /dev/shm): peak RSS %ld KiB (highest of the "
        "rounds), against update -u's %ld KiB + %ld KiB in /dev/shm: %ld KiB less\n",
        stream_peak.max_rss_kib, max_rss_kib, image_kib,
        max_rss_kib + image_kib - stream_peak.max_rss_kib);
    printf(
        "    resident at exit %ld KiB: shared libraries %ld KiB, the rest %ld KiB (goal <= 4096 "
        "KiB + the held payload, none here); anonymous %ld KiB, files %ld KiB\n",
        stream_peak.rss_kib, stream_peak.library_kib, stream_peak.rss_kib - stream_peak.library_kib,
        stream_peak.anon_kib, stream_peak.file_kib);
    printf(
        "    update -u resident at exit %ld KiB: shared libraries %ld KiB, the rest %ld KiB; the "
        "start alone (peak): upctl (a usage error) %ld KiB, update -v %ld KiB\n",
        upgrade_peak.rss_kib, upgrade_peak.library_kib,
        upgrade_peak.rss_kib - upgrade_peak.library_kib, upctl_start.max_rss_kib, update_start_kib);
    printf(
        "    flash-device time %.2f s (update -u %.2f s; against the floor %.3fx); %llu page "
        "reads, %llu page programs, %llu block erases; %llu environment stores; slept %.1f s; "
        "CPU %.1f ms (update -u %.1f ms)\n",
        stream_flash_s, flash_s, stream_flash_s / floor_s,
        static_cast<unsigned long long>(stream_figures.page_reads),
        static_cast<unsigned long long>(stream_figures.page_programs),
        static_cast<unsigned long long>(stream_figures.block_erases),
        static_cast<unsigned long long>(stream_figures.env_stores),
        static_cast<double>(stream_figures.slept_us) / 1e6, median_ms(stream_cpu),
        median_ms(upgrade_cpu));
  }
  // The streamed install of the 64 MiB image with a boot loader payload,
  // which it holds in memory until the image has verified.
  const uint32_t held = 7u << 17;  // 896 KiB: seven erase blocks
  Child held_peak;
  for (int i = 0; i < runs; ++i) {
    Setup s = prepare(work, 64, i, held);
    const std::string streamed_board = s.dir + "-stream";
    if (sim::create_board(streamed_board, sim::BoardOptions()) != 0) exit(1);
    Child streamed = run_streamed(s.image, streamed_board);
    if (streamed.status != 0) {
      fprintf(stderr, "upctl install - with a boot loader failed with status %d on %s\n",
              streamed.status, streamed_board.c_str());
      return 1;
    }
    if (streamed.max_rss_kib > held_peak.max_rss_kib) held_peak = streamed;
    std::filesystem::remove_all(streamed_board);
    std::filesystem::remove_all(s.dir);
  }
  printf(
      "64 MiB image with a boot loader payload of %u KiB, held: upctl install - peak RSS %ld KiB "
      "(%ld KiB more than without it), less the shared libraries' %ld KiB at exit %ld KiB (goal "
      "<= 4096 + %u KiB); resident at exit %ld KiB (the held payload freed)\n",
      held / 1024, held_peak.max_rss_kib, held_peak.max_rss_kib - streamed_rss[1],
      held_peak.library_kib, held_peak.max_rss_kib - held_peak.library_kib, held / 1024,
      held_peak.rss_kib);
  printf("peak RSS 64 MiB / 8 MiB: %.3f (goal: within 1.10); with the image in /dev/shm: %.3f\n",
         static_cast<double>(rss[1]) / static_cast<double>(rss[0]),
         static_cast<double>(needed[1]) / static_cast<double>(needed[0]));
  printf(
      "upctl install - peak RSS 64 MiB / 8 MiB: %.3f (goal: within 1.10); resident less the "
      "shared libraries %ld and %ld KiB (goal <= 4096 KiB + the held payload)\n",
      static_cast<double>(streamed_rss[1]) / static_cast<double>(streamed_rss[0]), streamed_rest[0],
      streamed_rest[1]);
  std::filesystem::remove_all(work);
  return 0;
}
