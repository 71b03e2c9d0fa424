// Shell commands on the board: every command is logged to DIR/commands.log
// and emulated with its effect on the board; nothing reaches the host's
// shell. The result is a wait status, as system() gives it.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "sim/board_platform.h"
#include "sim/root_files.h"
#include "sim/text.h"

namespace sim {

namespace {

constexpr int kExitShift = 8;  // exit status N is the wait status N << 8

// Splits on whitespace alone. Quotes and backslashes have no meaning, so "a b" in quotes still
// gives two words.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

}  // namespace

// The fault's value is compared as a prefix of the trimmed command, not as a whole word: the value
// "echo" fails "echo 3 > /proc/sys/vm/drop_caches" but leaves "sync" alone.
bool BoardPlatform::command_fails(const std::string& command) const {
  const std::string* word = config_.fault("fail-command");
  if (word == nullptr) return false;
  std::string text = trim(command);
  return text.compare(0, word->size(), *word) == 0;
}

// Keeps the log at one line per command. Trailing line ends are dropped and inner newlines become
// spaces, but a trailing space before the line end stays. A log that cannot be opened is ignored,
// so logging does not change a command's result.
void BoardPlatform::log_command(const std::string& command) {
  std::string line = command;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  int fd =
      ::open((dir_ + "/commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// Returns a wait status and appends the bad-block notices to `out`. Offsets on the command line
// and in messages count from the start of the partition, while flash_ takes block numbers of the
// whole flash.
int BoardPlatform::flash_erase(const std::vector<std::string>& args, std::string* out) {
  // flash_erase DEV START COUNT: COUNT blocks from byte START (0 = to the end).
  if (args.size() != 4) {
    fprintf(stderr, "flash_erase: usage: flash_erase DEVICE START COUNT\n");
    return 1 << kExitShift;
  }
  std::string host;
  int mtd = -1;
  // The resolved path is a host path, so the root prefix is cut off before the device number is
  // read from it. When the path does not resolve, mtd stays -1 and the check below rejects it.
  if (resolve_root_path(root_, system_path(args[1].c_str()).c_str(), &host) == 0)
    mtd = mtd_device_number(host.substr(root_.size()));
  if (mtd < 0 || static_cast<size_t>(mtd) >= config_.partitions.size() ||
      ::access(host.c_str(), F_OK) != 0) {
    fprintf(stderr, "flash_erase: %s: unable to open: %s\n", args[1].c_str(), strerror(ENOENT));
    return 1 << kExitShift;
  }
  const Partition& part = config_.partitions[mtd];
  uint32_t bs = config_.block_size;
  uint64_t blocks = part.size / bs;
  uint64_t start = strtoull(args[2].c_str(), nullptr, 0);
  uint64_t count = strtoull(args[3].c_str(), nullptr, 0);
  // A start exactly at the end of the partition passes this check; it leaves a count of 0, so
  // nothing is erased and the command succeeds.
  if (start % bs != 0 || start / bs > blocks) {
    fprintf(stderr, "flash_erase: %s: start is not an erase-block boundary\n", args[1].c_str());
    return 1 << kExitShift;
  }
  uint64_t first = start / bs;
  // For a 0x400000-byte partition with 0x20000-byte blocks, "0 0" becomes 32 blocks from block 0.
  // A count reaching past the end is cut to what is left.
  if (count == 0 || first + count > blocks) count = blocks - first;
  uint64_t base = part.offset / bs;
  for (uint64_t b = first; b < first + count; b++) {
    // A bad block is reported and passed over without failing the command. NOR partitions are not
    // checked for bad blocks.
    if (!part.nor && flash_.block_is_bad(base + b)) {
      char line[64];
      snprintf(line, sizeof(line), "Skipping bad block at %08" PRIx64 "\n", b * bs);
      *out += line;
      continue;
    }
    // The first failed erase ends the command; blocks erased before it stay erased.
    if (flash_.erase_block(base + b) != 0) {
      fprintf(stderr, "flash_erase: %s: MTD erase failure at %08" PRIx64 ": %s\n", args[1].c_str(),
              b * bs, strerror(errno));
      return 1 << kExitShift;
    }
  }
  // The write cursor goes back to 0 only when the whole NAND partition was covered; a partial
  // erase leaves it where it was.
  if (!part.nor && first == 0 && count == blocks) write_cursor_[mtd] = 0;
  return 0;
}

// Does not return. The pending flag is set in a freshly loaded configuration and saved to the
// board directory, where boot_board later clears it. If loading fails, the flag is not saved but
// the process still ends.
void BoardPlatform::reboot() {
  BoardConfig config;
  std::string error;
  if (load_config(dir_, &config, &error) == 0) {
    config.pending_reboot = true;
    save_config(dir_, config);
  }
  finish();
  // _exit does not flush stdio buffers, so whatever was printed so far must be pushed out here.
  fflush(nullptr);
  // Nothing of the tool runs after a reboot.
  ::_exit(0);
}

// Cuts off the redirection first, then splits the rest at each '|'. "lsof | grep nand >
// /mnt/nand/lsof.txt" gives the stages "lsof" and "grep nand" and that file as target. The first
// stage fills `output`, the later ones filter it, and what is not redirected is appended to `out`.
// Unknown commands return 127 at once, before any redirection is carried out.
int BoardPlatform::execute(const std::string& command, std::string* out) {
  std::string text = trim(command);
  std::vector<std::string> words = split_words(text);
  if (words.empty()) return 0;
  // A pipeline's stages and a final redirection.
  std::string redirect;
  std::string body = text;
  size_t gt = body.find('>');
  if (gt != std::string::npos) {
    redirect = trim(body.substr(gt + 1));
    body = trim(body.substr(0, gt));
  }
  std::vector<std::string> stages;
  for (size_t start = 0;;) {
    size_t bar = body.find('|', start);
    stages.push_back(trim(body.substr(start, bar == std::string::npos ? bar : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::vector<std::string> first = split_words(stages[0]);
  if (first.empty()) return 0;
  const std::string& name = first[0];
  std::string output;
  int status = 0;

  if (name == "/usr/sbin/flash_erase" || name == "flash_erase") {
    status = flash_erase(first, &output);
  } else if (name == "ubidetach") {
    platform::MountList mounts;
    bool busy = false;
    // Either AI mount is enough to keep the device busy. The command's own arguments are not
    // looked at.
    if (read_mounts("/proc/mounts", &mounts) == 0)
      for (int i = 0; i < mounts.count; i++)
        if (strcmp(mounts.dir[i], "/mnt/nand4") == 0 || strcmp(mounts.dir[i], "/mnt/nand5") == 0)
          busy = true;
    if (busy) {
      fprintf(stderr, "ubidetach: cannot detach UBI device 1: %s\n", strerror(EBUSY));
      status = 1 << kExitShift;
    }
  } else if (name == "killall" || name == "sync" || name == "true") {
    status = 0;
  } else if (name == "reboot") {
    if (!out->empty()) fwrite(out->data(), 1, out->size(), stdout);
    reboot();
  } else if (name == "echo") {
    // Taken from the stage's text rather than its words, so spacing inside the echoed text is
    // kept.
    size_t at = stages[0].find("echo");
    output = trim(stages[0].substr(at + 4)) + "\n";
  } else if (name == "lsof") {
    output.clear();  // no process holds a file on the board's NAND mounts
  } else if (name == "rm") {
    bool force = false;
    for (size_t i = 1; i < first.size(); i++) {
      if (first[i] == "-f") {
        force = true;
        continue;
      }
      // With -f a missing file is no error, but other failures still count. The loop goes on to
      // the remaining files, and one failure is enough for status 1.
      if (unlink(first[i].c_str()) != 0 && !(force && errno == ENOENT)) {
        fprintf(stderr, "rm: cannot remove '%s': %s\n", first[i].c_str(), strerror(errno));
        status = 1 << kExitShift;
      }
    }
  } else if (name == "chmod" && first.size() == 3) {
    char* end = nullptr;
    unsigned long mode = strtoul(first[1].c_str(), &end, 8);
    // O_PATH gets a descriptor for the file inside the board's root without opening it for reading
    // or writing. fchmod refuses such descriptors, so the mode is changed through the
    // /proc/self/fd path.
    int fd = open_in_root(root_fd_, root_, system_path(first[2].c_str()).c_str(), O_PATH, 0);
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (*end != '\0' || fd < 0 || ::chmod(self.c_str(), static_cast<mode_t>(mode)) != 0) {
      fprintf(stderr, "chmod: cannot change '%s': %s\n", first[2].c_str(), strerror(errno));
      status = 1 << kExitShift;
    }
    if (fd >= 0) ::close(fd);
  } else if (name == "cat" && first.size() >= 2) {
    for (size_t i = 1; i < first.size(); i++) {
      FILE* file = fopen(first[i].c_str(), "r");
      // A file that cannot be opened sets status 1, and the files after it are still printed.
      if (file == nullptr) {
        fprintf(stderr, "cat: %s: %s\n", first[i].c_str(), strerror(errno));
        status = 1 << kExitShift;
        continue;
      }
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) output.append(buffer, n);
      fclose(file);
    }
  } else {
    fprintf(stderr, "sh: 1: %s: not found\n", name.c_str());
    return 127 << kExitShift;
  }

  // Later stages: only grep PATTERN (a fixed string) is known.
  for (size_t s = 1; s < stages.size(); s++) {
    std::vector<std::string> words_s = split_words(stages[s]);
    if (words_s.size() != 2 || words_s[0] != "grep") {
      fprintf(stderr, "sh: 1: %s: not found\n", words_s.empty() ? "" : words_s[0].c_str());
      return 127 << kExitShift;
    }
    std::string kept;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
      if (line.find(words_s[1]) != std::string::npos) kept += line + "\n";
    output = kept;
    // As in a shell pipeline, the last stage decides the status: a grep that keeps no line gives 1
    // even when the first stage succeeded.
    status = kept.empty() ? 1 << kExitShift : 0;
  }

  // Runs whatever the status is, so a grep without a match still leaves an empty file behind.
  // Writing to drop_caches only raises a counter; no file is written.
  if (!redirect.empty()) {
    if (redirect == "/proc/sys/vm/drop_caches") {
      flash_.figures().cache_drops++;
    } else {
      FILE* file = fopen(redirect.c_str(), "w");
      if (file == nullptr) {
        fprintf(stderr, "sh: 1: cannot create %s: %s\n", redirect.c_str(), strerror(errno));
        return 2 << kExitShift;
      }
      fwrite(output.data(), 1, output.size(), file);
      fclose(file);
    }
    output.clear();
  }
  *out += output;
  return status;
}

// The order matters: the command is logged and counted before the fault check, so a command made
// to fail still shows up in commands.log and in the figures, but has no effect on the board.
int BoardPlatform::run_command(const char* command) {
  if (command == nullptr) return 1;  // as system(NULL): a shell is there
  fflush(stdout);
  fflush(stderr);
  log_command(command);
  flash_.figures().commands++;
  if (command_fails(command)) return 1 << kExitShift;
  std::string out;
  int status = execute(command, &out);
  if (!out.empty()) {
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
  }
  return status;
}

}  // namespace sim
