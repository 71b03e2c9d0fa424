// The guest's checking program in the real-kernel tier.
//
//   kernel_guest env DEV     checks the environment copy at the start of DEV
//                            with zlib's CRC-32 and prints "crc ok|bad",
//                            "flag N", "tail XXXXXXXX" (CRC-32 of the second
//                            half of the first 512 KiB block) and one
//                            "var NAME=VALUE" line per variable
//   kernel_guest crc FILE [OFFSET LENGTH]
//                            prints the CRC-32 of a file or of a range of it
//   kernel_guest lock DEV    MEMLOCK and MEMUNLOCK of the first block through
//                            the Linux platform: "lock R ERRNO unlock R ERRNO"
//   kernel_guest mem PHYS [FILE OFFSET]
//                            maps 16 bytes of /dev/mem at PHYS (any alignment)
//                            through the Linux platform and compares what the
//                            window reads with the bytes read from /dev/mem
//                            at PHYS, or with those of FILE at OFFSET (where
//                            the kernel serves only RAM through read(), as on
//                            32-bit ARM, and FILE holds what the device at
//                            PHYS shows)
//   kernel_guest rules DEV SIZE ERASESIZE WRITESIZE OOBSIZE BAD GOOD
//                            runs the MTD rule table (the one the simulated
//                            board is checked against) on DEV, which must
//                            report that geometry, have a bad block at BAD
//                            and two good blocks at GOOD; prints "ok RULE" or
//                            "FAIL RULE: what was seen" per rule, and exits 1
//                            when a rule failed
//   kernel_guest written-free IMAGE DEV PAGESIZE BLOCKSIZE
//                            prints the pages of the free space of IMAGE
//                            (written to the start of DEV) that hold data on
//                            DEV now: pages that are all 0xFF in IMAGE and no
//                            longer on DEV, in blocks not erased since (their
//                            first page is still IMAGE's), one page number
//                            counted from the start of DEV per line
//   kernel_guest load-chip IMAGE
//                            writes a raw image of the whole chip with OOB
//                            bytes (gzip or plain, as boardsim export --oob
//                            writes it) onto the chip through its partitions
//                            /dev/mtd0...: each page whose data are not all
//                            0xFF is programmed, each block whose first
//                            page's first OOB byte is not 0xFF is marked bad
//                            (MEMSETBADBLOCK); prints "pages N" (the pages
//                            programmed) and "bad B,B,..." (the chip's bad
//                            blocks as the kernel then reports them, "none")
//   kernel_guest hold DEV SECONDS READY
//                            takes the exclusive lock on DEV as the tool
//                            does, creates the file READY, holds the lock
//                            for SECONDS and lets go
//   kernel_guest wait-line FILE SECONDS TEXT...
//                            waits until FILE has a whole line holding every
//                            TEXT (watching FILE's directory with inotify, so
//                            a file created or renamed into place counts),
//                            prints that line and exits 0; exits 1 when no
//                            such line came within SECONDS
//   kernel_guest shared-pages FILE OFFSET LENGTH DEV PAGESIZE
//                            prints how many pages of DEV hold the bytes of
//                            one of the pages of FILE's range (cut at
//                            PAGESIZE from OFFSET on; pages that are all 0xFF
//                            left out), wherever on DEV they are
//   kernel_guest peak FILE PROGRAM ARGS...
//                            runs PROGRAM (standard input, output and error
//                            its own), traced only to stop it at its exit:
//                            there its VmHWM is read from /proc/PID/status,
//                            before the kernel lets go of its memory; writes
//                            "vmhwm KIB", "maxrss KIB" (wait4's, which also
//                            counts the forked helper before the exec) and
//                            "rss KIB anon KIB file KIB shmem KIB" (VmRSS
//                            and its parts at the exit) and "mapped NAME
//                            KIB..." (the five mappings with the most
//                            resident memory, by file name) to FILE and
//                            exits with PROGRAM's status
//
// Exit status 0 when the request could be carried out.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifdef KERNEL_GUEST_WITH_RULES
#include "tests/support/mtd_rules.h"
#endif

namespace {

constexpr size_t kCopySize = 0x40000;
constexpr size_t kBlockSize = 0x80000;

bool read_range(const std::string& path, uint64_t offset, size_t length,
                std::vector<uint8_t>* out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.seekg(static_cast<std::streamoff>(offset));
  out->assign(length, 0);
  file.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(length));
  return static_cast<size_t>(file.gcount()) == length;
}

uint32_t crc_of(const uint8_t* data, size_t length) {
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(length)));
}

int show_env(const char* device) {
  std::vector<uint8_t> block;
  if (!read_range(device, 0, kBlockSize, &block)) {
    fprintf(stderr, "cannot read 512 KiB from %s\n", device);
    return 1;
  }
  uint32_t stored = static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
                    static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
  uint32_t computed = crc_of(block.data() + 5, kCopySize - 5);
  printf("crc %s\n", stored == computed ? "ok" : "bad");
  printf("flag %u\n", static_cast<unsigned>(block[4]));
  printf("tail %08x\n", crc_of(block.data() + kCopySize, kBlockSize - kCopySize));
  size_t position = 5;
  while (position < kCopySize && block[position] != 0) {
    size_t end = position;
    while (end < kCopySize && block[end] != 0) end++;
    printf("var %.*s\n", static_cast<int>(end - position),
           reinterpret_cast<const char*>(block.data() + position));
    position = end + 1;
  }
  return 0;
}

int show_crc(int argc, char** argv) {
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  size_t offset = 0;
  size_t length = data.size();
  if (argc >= 5) {
    offset = strtoul(argv[3], nullptr, 0);
    length = strtoul(argv[4], nullptr, 0);
  }
  if (offset > data.size() || length > data.size() - offset) {
    fprintf(stderr, "range past the end of %s\n", argv[2]);
    return 1;
  }
  printf("%08x\n", crc_of(data.data() + offset, length));
  return 0;
}

int show_lock(const char* device) {
  platform::Platform& os = *platform::linux_platform();
  int fd = os.open(device, O_RDWR, 0);
  if (fd < 0) {
    perror(device);
    return 1;
  }
  platform::MtdInfo info{};
  if (os.mtd_get_info(fd, &info) != 0) {
    perror("MEMGETINFO");
    os.close(fd);
    return 1;
  }
  errno = 0;
  int locked = os.mtd_lock(fd, 0, info.erasesize);
  int lock_errno = locked < 0 ? errno : 0;
  errno = 0;
  int unlocked = os.mtd_unlock(fd, 0, info.erasesize);
  int unlock_errno = unlocked < 0 ? errno : 0;
  os.close(fd);
  printf("lock %d %d unlock %d %d\n", locked, lock_errno, unlocked, unlock_errno);
  return 0;
}

int check_mem(int argc, char** argv) {
  uint64_t physical = strtoull(argv[2], nullptr, 0);
  constexpr size_t kLength = 16;
  std::string source = "/dev/mem";
  uint64_t source_offset = physical;
  if (argc >= 5) {
    source = argv[3];
    source_offset = strtoull(argv[4], nullptr, 0);
  }
  std::vector<uint8_t> expected;
  if (!read_range(source, source_offset, kLength, &expected)) {
    fprintf(stderr, "cannot read 16 bytes of %s at %s\n", source.c_str(),
            std::to_string(source_offset).c_str());
    return 1;
  }
  platform::Platform& os = *platform::linux_platform();
  int fd = os.open("/dev/mem", O_RDWR | O_SYNC, 0);
  if (fd < 0) {
    perror("/dev/mem");
    return 1;
  }
  platform::RegisterWindow window;
  int mapped = os.map_registers(fd, physical, kLength, &window);
  os.close(fd);
  if (mapped != 0) {
    perror("map_registers");
    return 1;
  }
  bool same = true;
  for (size_t offset = 0; offset < kLength; offset += 4) {
    uint32_t value = os.read_register(window, offset);
    uint32_t want = static_cast<uint32_t>(expected[offset]) |
                    static_cast<uint32_t>(expected[offset + 1]) << 8 |
                    static_cast<uint32_t>(expected[offset + 2]) << 16 |
                    static_cast<uint32_t>(expected[offset + 3]) << 24;
    if (value != want) same = false;
  }
  os.unmap_registers(&window);
  printf("%s\n", same ? "same" : "different");
  return 0;
}

int show_written_free(char** argv) {
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  size_t page = strtoul(argv[4], nullptr, 0);
  size_t block = strtoul(argv[5], nullptr, 0);
  if (page == 0 || block < page || block % page != 0 || image.size() % block != 0) {
    fprintf(stderr, "%s is not made of whole blocks of whole pages\n", argv[2]);
    return 1;
  }
  std::vector<uint8_t> now;
  if (!read_range(argv[3], 0, image.size(), &now)) {
    fprintf(stderr, "cannot read %zu bytes from %s\n", image.size(), argv[3]);
    return 1;
  }
  auto erased = [page](const uint8_t* data) {
    return std::all_of(data, data + page, [](uint8_t byte) { return byte == 0xFF; });
  };
  for (size_t start = 0; start < image.size(); start += block) {
    if (memcmp(image.data() + start, now.data() + start, page) != 0) continue;
    for (size_t offset = start + page; offset < start + block; offset += page) {
      if (erased(image.data() + offset) && !erased(now.data() + offset)) {
        printf("%zu\n", offset / page);
      }
    }
  }
  return 0;
}

// One partition of the chip, open for writing.
struct ChipPart {
  int fd;
  uint64_t offset;  // in the chip
  uint64_t size;
};

bool all_ff(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (data[i] != 0xFF) return false;
  return true;
}

int load_chip(const char* image) {
  // The partitions cover the chip back to back from /dev/mtd0 on.
  std::vector<ChipPart> parts;
  mtd_info_user info{};
  uint64_t chip = 0;
  for (int i = 0;; i++) {
    std::string node = "/dev/mtd" + std::to_string(i);
    int fd = ::open(node.c_str(), O_RDWR);
    if (fd < 0) break;
    mtd_info_user one{};
    if (ioctl(fd, MEMGETINFO, &one) != 0) {
      perror(node.c_str());
      return 1;
    }
    if (i == 0) info = one;
    parts.push_back({fd, chip, one.size});
    chip += one.size;
  }
  if (parts.empty() || info.writesize == 0 || info.erasesize % info.writesize != 0) {
    fprintf(stderr, "no NAND partitions at /dev/mtd0...\n");
    return 1;
  }
  const size_t page = info.writesize, unit = page + info.oobsize;
  const size_t pages_per_block = info.erasesize / info.writesize;
  gzFile in = gzopen(image, "rb");
  if (in == nullptr) {
    fprintf(stderr, "cannot open %s\n", image);
    return 1;
  }
  std::vector<uint8_t> block(unit * pages_per_block);
  uint64_t programmed = 0;
  size_t index = 0;
  int status = 0;
  for (uint64_t at = 0; at < chip && status == 0; at += info.erasesize) {
    if (gzread(in, block.data(), static_cast<unsigned>(block.size())) !=
        static_cast<int>(block.size())) {
      fprintf(stderr, "%s ends before the chip's end (block at 0x%llx)\n", image,
              static_cast<unsigned long long>(at));
      status = 1;
      break;
    }
    while (at >= parts[index].offset + parts[index].size) index++;
    const ChipPart& part = parts[index];
    loff_t offset = static_cast<loff_t>(at - part.offset);
    if (block[page] != 0xFF) {
      if (ioctl(part.fd, MEMSETBADBLOCK, &offset) != 0) {
        perror("MEMSETBADBLOCK");
        status = 1;
      }
      continue;
    }
    for (size_t p = 0; p < pages_per_block && status == 0; p++) {
      const uint8_t* data = block.data() + p * unit;
      if (all_ff(data, page)) continue;
      if (pwrite(part.fd, data, page, offset + static_cast<loff_t>(p * page)) !=
          static_cast<ssize_t>(page)) {
        perror("program");
        status = 1;
      }
      programmed++;
    }
  }
  uint8_t extra;
  if (status == 0 && gzread(in, &extra, 1) != 0) {
    fprintf(stderr, "%s is longer than the chip\n", image);
    status = 1;
  }
  gzclose(in);
  std::string bad;
  for (const ChipPart& part : parts) {
    for (uint64_t offset = 0; offset < part.size; offset += info.erasesize) {
      loff_t at = static_cast<loff_t>(offset);
      if (ioctl(part.fd, MEMGETBADBLOCK, &at) > 0) {
        if (!bad.empty()) bad += ",";
        bad += std::to_string((part.offset + offset) / info.erasesize);
      }
    }
    ::close(part.fd);
  }
  printf("pages %llu\nbad %s\n", static_cast<unsigned long long>(programmed),
         bad.empty() ? "none" : bad.c_str());
  return status;
}

int hold_lock(const char* device, const char* seconds, const char* ready) {
  int fd = ::open(device, O_RDONLY);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    perror(device);
    return 1;
  }
  int marker = ::open(ready, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (marker < 0) {
    perror(ready);
    return 1;
  }
  ::close(marker);
  sleep(static_cast<unsigned>(strtoul(seconds, nullptr, 0)));
  ::close(fd);
  return 0;
}

// The first whole line of `path` holding every one of `texts`, or "".
std::string line_with(const std::string& path, const std::vector<std::string>& texts) {
  std::ifstream file(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = content.substr(start, end - start);
    if (std::all_of(texts.begin(), texts.end(),
                    [&](const std::string& t) { return line.find(t) != std::string::npos; })) {
      return line;
    }
  }
  return "";
}

int wait_line(int argc, char** argv) {
  const std::string path = argv[2];
  const int seconds = static_cast<int>(strtol(argv[3], nullptr, 0));
  const std::vector<std::string> texts(argv + 4, argv + argc);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The inotify descriptor, closed on every way out.
  struct Watch {
    int fd = inotify_init1(IN_CLOEXEC);
    ~Watch() {
      if (fd >= 0) ::close(fd);
    }
  } watch;
  if (watch.fd < 0 ||
      inotify_add_watch(watch.fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    perror(dir.c_str());
    return 1;
  }
  // The watch is in place before the first look: nothing written after
  // that look goes unseen.
  std::string line = line_with(path, texts);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline =
      static_cast<int64_t>(now.tv_sec + seconds) * 1000 + now.tv_nsec / 1000000;
  while (line.empty()) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left =
        deadline - (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    if (left <= 0) break;
    struct pollfd ready = {watch.fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    char events[4096];
    if ((ready.revents & POLLIN) != 0 && read(watch.fd, events, sizeof(events)) < 0) break;
    line = line_with(path, texts);
  }
  if (line.empty()) {
    fprintf(stderr, "no line of %s held the texts within %d s\n", path.c_str(), seconds);
    return 1;
  }
  printf("%s\n", line.c_str());
  return 0;
}

int shared_pages(char** argv) {
  const uint64_t offset = strtoull(argv[3], nullptr, 0);
  const size_t length = strtoul(argv[4], nullptr, 0);
  const size_t page = strtoul(argv[6], nullptr, 0);
  std::vector<uint8_t> range;
  if (page == 0 || !read_range(argv[2], offset, length, &range)) {
    fprintf(stderr, "cannot read %zu bytes of %s at %s\n", length, argv[2], argv[3]);
    return 1;
  }
  std::set<std::string> pages;
  for (size_t at = 0; at + page <= range.size(); at += page) {
    if (!all_ff(range.data() + at, page)) {
      pages.emplace(reinterpret_cast<const char*>(range.data() + at), page);
    }
  }
  std::ifstream device(argv[5], std::ios::binary);
  if (!device) {
    fprintf(stderr, "cannot open %s\n", argv[5]);
    return 1;
  }
  std::string data(page, '\0');
  size_t shared = 0;
  while (device.read(data.data(), static_cast<std::streamsize>(page))) {
    if (pages.count(data) != 0) shared++;
  }
  printf("%zu\n", shared);
  return 0;
}

// The memory lines of /proc/PID/status, in KiB (-1 where a line is missing).
struct MemoryAtExit {
  long hwm = -1, rss = -1, anon = -1, file = -1, shmem = -1;
  // The resident KiB of each mapped file ("[anon]" for anonymous memory,
  // "[heap]", "[stack]"...), largest first.
  std::vector<std::pair<long, std::string>> mappings;
};

// /proc/PID/smaps summed per mapped name.
std::vector<std::pair<long, std::string>> mappings_of(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_name;
  std::string line, name = "[anon]";
  while (std::getline(smaps, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space && isxdigit(line[0])) {
      // "start-end perms offset dev inode [name]": the name after five fields.
      size_t at = space;
      for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = line.find_first_not_of(' ', at);
        at = at == std::string::npos ? at : line.find(' ', at);
      }
      at = at == std::string::npos ? at : line.find_first_not_of(' ', at);
      name = at == std::string::npos ? "[anon]" : line.substr(at);
    } else if (line.rfind("Rss:", 0) == 0) {
      by_name[name] += strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [mapped, kib] : by_name) sorted.emplace_back(kib, mapped);
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  return sorted;
}

MemoryAtExit memory_of(pid_t pid) {
  MemoryAtExit m;
  const struct {
    const char* name;
    long* value;
  } fields[] = {{"VmHWM:", &m.hwm},
                {"VmRSS:", &m.rss},
                {"RssAnon:", &m.anon},
                {"RssFile:", &m.file},
                {"RssShmem:", &m.shmem}};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const auto& f : fields) {
      if (line.rfind(f.name, 0) == 0) *f.value = strtol(line.c_str() + strlen(f.name), nullptr, 10);
    }
  }
  m.mappings = mappings_of(pid);
  return m;
}

int run_peak(char** argv) {
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    // Stopped until the tracer has set its options, then the program.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    raise(SIGSTOP);
    execvp(argv[3], argv + 3);
    perror(argv[3]);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    fprintf(stderr, "%s did not start under the tracer\n", argv[3]);
    return 1;
  }
  const long options = PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options)) != 0) {
    perror("PTRACE_SETOPTIONS");
    kill(pid, SIGKILL);
    return 1;
  }
  MemoryAtExit at_exit;
  struct rusage usage = {};
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) !=
        0) {
      perror("PTRACE_CONT");
    }
    if (wait4(pid, &status, 0, &usage) != pid) {
      perror("wait4");
      return 1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    deliver = 0;
    const int event = status >> 16;
    if (WSTOPSIG(status) == SIGTRAP && event == PTRACE_EVENT_EXIT) {
      at_exit = memory_of(pid);
    } else if (!(WSTOPSIG(status) == SIGTRAP && event == PTRACE_EVENT_EXEC)) {
      deliver = WSTOPSIG(status);  // the program's own signal, passed on
    }
  }
  FILE* out = fopen(argv[2], "w");
  if (out == nullptr) {
    perror(argv[2]);
    return 1;
  }
  fprintf(out, "vmhwm %ld\nmaxrss %ld\nrss %ld anon %ld file %ld shmem %ld\n", at_exit.hwm,
          usage.ru_maxrss, at_exit.rss, at_exit.anon, at_exit.file, at_exit.shmem);
  fputs("mapped", out);
  for (size_t i = 0; i < at_exit.mappings.size() && i < 5; ++i) {
    const std::string& path = at_exit.mappings[i].second;
    fprintf(out, " %s %ld", path.substr(path.rfind('/') + 1).c_str(), at_exit.mappings[i].first);
  }
  fputs("\n", out);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#ifdef KERNEL_GUEST_WITH_RULES
int run_rules(int argc, char** argv) {
  if (argc < 9) return 2;
  auto number = [](const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); };
  mtdrules::Device device{argv[2],         number(argv[3]), number(argv[4]), number(argv[5]),
                          number(argv[6]), number(argv[7]), number(argv[8])};
  bool all = true;
  for (const mtdrules::Result& result : mtdrules::run(*platform::linux_platform(), device)) {
    if (result.passed) {
      printf("ok %s\n", result.name.c_str());
    } else {
      printf("FAIL %s: %s\n", result.name.c_str(), result.detail.c_str());
      all = false;
    }
  }
  return all ? 0 : 1;
}
#endif

int usage() {
  fprintf(stderr,
          "usage: kernel_guest env DEV | crc FILE [OFFSET LENGTH] | lock DEV | "
          "mem PHYS [FILE OFFSET] | rules DEV SIZE ERASESIZE WRITESIZE OOBSIZE BAD GOOD | "
          "written-free IMAGE DEV PAGESIZE BLOCKSIZE | load-chip IMAGE | hold DEV SECONDS READY | "
          "wait-line FILE SECONDS TEXT... | shared-pages FILE OFFSET LENGTH DEV PAGESIZE | "
          "peak FILE PROGRAM ARGS...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  if (command == "env") return show_env(argv[2]);
  if (command == "crc") return show_crc(argc, argv);
  if (command == "lock") return show_lock(argv[2]);
  if (command == "mem") return check_mem(argc, argv);
  if (command == "written-free") return argc < 6 ? usage() : show_written_free(argv);
  if (command == "load-chip") return load_chip(argv[2]);
  if (command == "hold") return argc < 5 ? usage() : hold_lock(argv[2], argv[3], argv[4]);
  if (command == "wait-line") return argc < 5 ? usage() : wait_line(argc, argv);
  if (command == "peak") return argc < 4 ? usage() : run_peak(argv);
  if (command == "shared-pages") return argc < 7 ? usage() : shared_pages(argv);
  if (command == "rules") {
#ifdef KERNEL_GUEST_WITH_RULES
    return argc < 9 ? usage() : run_rules(argc, argv);
#else
    fprintf(stderr, "built without the MTD rule table\n");
    return 3;
#endif
  }
  return usage();
}
