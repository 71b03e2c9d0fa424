// The boot loader's view of a board: the environment copy it takes, and what
// it boots.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/le.h"
#include "sim/board.h"
#include "sim/config.h"
#include "sim/flash.h"
#include "sim/legacy_image.h"
#include "sim/loader_env.h"
#include "sim/loader_script.h"
#include "sim/root_files.h"
#include "sim/ubi_image.h"

namespace sim {

namespace {

// Reads `length` bytes at a logical offset of a partition, skipping bad
// blocks as the boot loader's NAND read does.
bool read_skipping_bad(Flash& flash, const Partition& part, uint64_t offset, void* buffer,
                       size_t length) {
  // Offsets here count good blocks only. With blocks of 131072 bytes and the partition's first
  // block bad, offset 131080 is logical block 1, 8 bytes in: block 0 is skipped, block 1 counts as
  // logical block 0, and reading starts 8 bytes into block 2.
  unsigned char* out = static_cast<unsigned char*>(buffer);
  uint32_t bs = flash.block_size();
  uint64_t logical_block = offset / bs;
  uint64_t physical = part.offset;
  uint64_t end = part.offset + part.size;
  // Find the physical block of the logical block.
  for (uint64_t good = 0;; physical += bs) {
    // The partition has too few good blocks to reach the offset. This fails even for a length of
    // 0.
    if (physical >= end) return false;
    if (flash.block_is_bad(physical / bs)) continue;
    if (good == logical_block) break;
    good++;
  }
  uint64_t within = offset % bs;
  while (length > 0) {
    // The bound is the partition's end, so skipped bad blocks shorten what can be read and a long
    // read fails instead of running into the next partition. The buffer may be partly filled by
    // then.
    if (physical >= end) return false;
    if (flash.block_is_bad(physical / bs)) {
      physical += bs;
      continue;
    }
    // One pass stays within one block, because the next block has to be tested for being bad
    // before it is read.
    size_t n = bs - within < length ? static_cast<size_t>(bs - within) : length;
    if (flash.read(physical + within, out, n) != 0) return false;
    out += n;
    length -= n;
    // Only the first block is entered in its middle; later ones are read from their start.
    within = 0;
    physical += bs;
  }
  return true;
}

// Splits a block of "NAME=VALUE" strings, each ended by a NUL, and stops at an empty string or at
// `length`. Pairs are appended in stored order and duplicates are kept, so BootEnvironment::get
// finds the first of them.
void parse_variables(const unsigned char* data, size_t length,
                     std::vector<std::pair<std::string, std::string>>* out) {
  size_t pos = 0;
  while (pos < length && data[pos] != 0) {
    const void* nul = memchr(data + pos, 0, length - pos);
    if (nul == nullptr) break;  // not terminated: the list ends here
    size_t end = static_cast<const unsigned char*>(nul) - data;
    std::string entry(reinterpret_cast<const char*>(data + pos), end - pos);
    size_t eq = entry.find('=');
    // The first '=' divides the entry, so "a=b=c" gives the name "a" and the value "b=c". An entry
    // without '=' is dropped and the scan goes on.
    if (eq != std::string::npos) out->emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    pos = end + 1;
  }
}

// A board's configuration with the flash opened from it; open_board fills both.
struct Board {
  BoardConfig config;
  Flash flash;
};

// The configuration must be loaded first, since the flash is opened with it. Returns 0, or nonzero
// with `error` left to the call that failed.
int open_board(const std::string& dir, Board* board, std::string* error) {
  if (load_config(dir, &board->config, error) != 0) return -1;
  return board->flash.open(dir, board->config, false, error);
}

}  // namespace

// Stands in as bootcmd when neither environment copy can be chosen. boot_board does not run it but
// quotes it in its failure message, with the ${...} references unexpanded.
const char kDefaultEnvBootcmd[] =
    "bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm";

// Returns the first variable of that name, or null. The pointer leads into `variables`, so don't
// hold it across a change to that list.
const std::string* BootEnvironment::get(const std::string& name) const {
  for (const auto& v : variables)
    if (v.first == name) return &v.second;
  return nullptr;
}

// Fills `env` anew from the env1 and env2 partitions. It fails only when the board can't be
// opened: a missing, unreadable or corrupt copy is just recorded in its view, and without a usable
// copy the built-in defaults are used.
int read_boot_environment(const std::string& dir, BootEnvironment* env, std::string* error) {
  *env = BootEnvironment();
  Board board;
  if (open_board(dir, &board, error) != 0) return -1;
  std::vector<unsigned char> copies[2];
  const char* names[2] = {"env1", "env2"};
  for (int i = 0; i < 2; i++) {
    EnvCopyView& view = env->copies[i];
    int index = board.config.partition_index(names[i]);
    // A board without this partition leaves the view as it was reset above, and choose_env_copy
    // still sees both views.
    if (index < 0) continue;
    const Partition& part = board.config.partitions[index];
    if (i == 0) env->nor = part.nor;
    if (!read_env_copy(board.flash, part, &copies[i])) continue;
    view.readable = true;
    // A copy is laid out as a 4-byte little-endian CRC, one flag byte, then kEnvDataSize bytes of
    // variables from offset 5. The CRC covers the variables only, so changing the flag does not
    // invalidate it.
    view.stored_crc = load_le32(copies[i].data());
    view.flag = copies[i][4];
    view.crc_valid = crc32(0, copies[i].data() + 5, kEnvDataSize) == view.stored_crc;
  }
  env->chosen = choose_env_copy(*env);
  if (env->chosen < 0) {
    env->variables = {{"bootcmd", kDefaultEnvBootcmd}, {"bootdelay", "5"}, {"baudrate", "115200"}};
  } else {
    parse_variables(copies[env->chosen].data() + 5, kEnvDataSize, &env->variables);
  }
  return 0;
}

namespace {

// Returns 1, the failure status of boot_board, so that a caller can report and return in one
// statement. Whatever `output` held is replaced.
int boot_failed(std::string* output, const std::string& reason) {
  output->assign("boot failed: ");
  output->append(reason);
  return 1;
}

// A null console drops the line, so callers need not test for one.
void say(std::string* console, const std::string& line) {
  if (console == nullptr) return;
  console->append(line);
  console->push_back('\n');
}

// A variable read as the boot loader reads its counters: the decimal digits
// it starts with, 0 when it is missing or starts with none.
uint64_t decimal_variable(const BootEnvironment& env, const char* name) {
  // For example "12abc" gives 12, while "-3" and " 5" give 0.
  const std::string* text = env.get(name);
  uint64_t value = 0;
  if (text == nullptr) return 0;
  for (char c : *text) {
    if (c < '0' || c > '9') break;
    // Saturates instead of wrapping: up to 1844674407370955160, ten times the value plus 9 still
    // fits in 64 bits; above it the result becomes UINT64_MAX and stays there for the remaining
    // digits.
    value =
        value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The boot loader's saveenv; a failure is reported and the boot goes on.
void save_environment(Board& board, BootEnvironment* env, const std::string& what,
                      std::string* console) {
  std::string error;
  if (save_loader_environment(board.flash, board.config, env, &error) != 0) {
    say(console, what + ": cannot save the environment: " + error);
    return;
  }
  // The number and flag are read after the save, from `env` as save_loader_environment left it.
  // `chosen` counts from 0, so 1 is printed as env2.
  char line[64];
  snprintf(line, sizeof(line), ": saved into env%d (flag %u)", env->chosen + 1,
           static_cast<unsigned>(env->copies[env->chosen].flag));
  say(console, what + line);
}

// An armed boot-fails fault of `bank` takes one boot: true when it did (the
// count left is stored in board.conf, the fault gone at 0).
bool boot_fault_fires(const std::string& dir, BoardConfig& config, int bank, std::string* error) {
  for (auto it = config.faults.begin(); it != config.faults.end(); ++it) {
    int fault_bank;
    uint32_t left;
    // Other kinds of fault, and those of the other bank, are passed over untouched.
    if (!boot_fails(*it, &fault_bank, &left) || fault_bank != bank) continue;
    if (left == 1) {
      // Erasing invalidates the iterator, which is fine only because the function returns without
      // advancing it.
      config.faults.erase(it);
    } else {
      // The value is rewritten as "BANK:LEFT": a fault of bank 1 with 3 boots left becomes "1:2".
      it->value = std::to_string(bank);
      it->value += ':';
      it->value += std::to_string(left - 1);
    }
    // The fault has fired even if the count can't be stored, so the result is still true; the
    // caller must look at `error` first.
    if (save_config(dir, config) != 0) *error = "cannot write board.conf";
    return true;
  }
  return false;
}

// Good bytes of a partition: its blocks that are not bad.
uint64_t good_bytes(Flash& flash, const Partition& part) {
  // With blocks of 131072 bytes, a 2097152-byte partition with one bad block has 15 good ones,
  // 1966080 bytes. This is also the end of the logical offsets read_skipping_bad can reach.
  uint64_t bytes = 0;
  for (uint64_t o = 0; o < part.size; o += flash.block_size())
    if (!flash.block_is_bad((part.offset + o) / flash.block_size())) bytes += flash.block_size();
  return bytes;
}

// A number as the boot loader's commands take it: hexadecimal, with or
// without "0x".
bool loader_number(const std::string& text, uint64_t* value) {
  size_t at = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? 2 : 0;
  // An empty text or a bare "0x" is no number. At most 16 digits, leading zeros included, keep the
  // value within 64 bits, so the loop below needs no overflow check. `*value` is left alone on
  // failure.
  if (at == text.size() || text.size() - at > 16) return false;
  uint64_t v = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return false;
    // "100" therefore means 256, unlike the counters, which decimal_variable reads as decimal.
    v = v * 16 + static_cast<uint64_t>(digit);
  }
  *value = v;
  return true;
}

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The bank of a partition named "<prefix>1" or "<prefix>2", else 0.
int bank_of(const std::string& partition, const std::string& prefix) {
  // The whole name must match: with the prefix "ker", "ker2" gives 2 but "ker12" gives 0.
  if (partition == prefix + "1") return 1;
  if (partition == prefix + "2") return 2;
  return 0;
}

// The partition the kernel mounts its root from, as its command line names
// it: the ubi.mtd= parameters attach partitions (a name, or an MTD number,
// up to a ',') as ubi0, ubi1, ... in their order, and root=ubiN:VOLUME
// mounts from ubiN (ubi0 without such a root=).
bool root_partition(const std::string& bootargs, const BoardConfig& config, std::string* partition,
                    std::string* reason) {
  // For "ubi.mtd=fs2,2048 root=ubi0:rootfs" the list becomes {"fs2"}, the root device is 0 and the
  // partition is fs2. The root device is looked up after the loop, so the order of root= and
  // ubi.mtd= does not matter.
  std::vector<std::string> attached;
  size_t root_device = 0;
  for (size_t at = 0; at < bootargs.size();) {
    size_t end = bootargs.find_first_of(" \t", at);
    if (end == std::string::npos) end = bootargs.size();
    const std::string parameter = bootargs.substr(at, end - at);
    // Steps over one separator. Several in a row give empty parameters, which match neither
    // prefix.
    at = end + 1;
    if (parameter.rfind("ubi.mtd=", 0) == 0) {
      // Without a ',' find returns npos, and npos - 8 is still so large that substr takes
      // everything to the end.
      const std::string value = parameter.substr(8, parameter.find(',') - 8);
      uint64_t number = 0;
      const bool numeric = !value.empty() && value.find_first_not_of("0123456789") == value.npos;
      // A number beyond the partition table is kept as text, and boot_image then looks it up as a
      // partition name.
      if (numeric && (number = strtoull(value.c_str(), nullptr, 10)) < config.partitions.size()) {
        attached.push_back(config.partitions[number].name);
      } else {
        attached.push_back(value);
      }
    } else if (parameter.rfind("root=ubi", 0) == 0) {
      const size_t colon = parameter.find(':');
      // Without a ':' the device is empty and the root device stays as it was. "root=ubi:rootfs"
      // leaves it alone as well.
      const std::string device = parameter.substr(8, colon == parameter.npos ? 0 : colon - 8);
      if (!device.empty() && device.find_first_not_of("0123456789") == device.npos)
        root_device = strtoull(device.c_str(), nullptr, 10);
    }
  }
  if (attached.empty()) {
    *reason = "bootargs name no root partition (no \"ubi.mtd=\" in \"" + bootargs + "\")";
    return false;
  }
  // Guards the index below: root=ubi1 with a single ubi.mtd= parameter ends here.
  if (root_device >= attached.size()) {
    *reason = "bootargs mount the root from ubi" + std::to_string(root_device) + ", which no " +
              "ubi.mtd= parameter attaches (\"" + bootargs + "\")";
    return false;
  }
  *partition = attached[root_device];
  return true;
}

// What an earlier nand read put at an address.
struct Loaded {
  std::string partition;
  // A logical offset, counted over good blocks as read_skipping_bad takes it.
  uint64_t offset = 0;
  // The bytes that arrived, which nand_read may have cut below the size asked for, down to 0.
  uint64_t size = 0;
};

// One power-on's run of the boot loader's commands.
struct LoaderRun {
  // The references and pointers belong to the caller of boot_with and must outlive the run.
  // boot_with initialises the members by position, so their order matters there.
  const std::string& dir;
  Board& board;
  BootEnvironment* env;
  std::string* output;
  std::string* console;
  // Keyed by the exact start address: bootm finds an image only at the address given to nand read,
  // and a later read to that address replaces the earlier one. Only the place on the flash is
  // kept; boot_image reads the bytes from there.
  std::map<uint64_t, Loaded> memory;
  // How many scripts are open inside each other; run_script limits it.
  int depth = 0;
};

// How a script ends: the board booted or the boot failed (both final, with
// `output` set), or the script ran out of commands.
enum class ScriptEnd { kBooted, kFailed, kDone };

// Sets the final message and ends the run, so that each command can refuse with a single return.
ScriptEnd fail(LoaderRun& run, const std::string& reason) {
  boot_failed(run.output, reason);
  return ScriptEnd::kFailed;
}

// bootm: the kernel read to the address starts with bootargs.
ScriptEnd boot_image(LoaderRun& run, const std::string& script, const Loaded& image) {
  // The kernel's bank comes from the partition nand read named, the root's from bootargs, and the
  // two may differ. Everything is checked before the fault is counted or a file is written, so a
  // boot refused for its images changes neither the armed faults nor the recorded bank.
  Board& board = run.board;
  const BootEnvironment& env = *run.env;
  const int kernel_bank = bank_of(image.partition, "ker");
  if (kernel_bank == 0) {
    return fail(run, script + ": bootm boots an image read from " + image.partition +
                         ", which is no kernel partition");
  }
  const std::string* bootargs = env.get("bootargs");
  // A missing bootargs counts as empty, which root_partition refuses because it names no root.
  const std::string args = bootargs == nullptr ? std::string() : *bootargs;
  std::string root;
  std::string reason;
  if (!root_partition(args, board.config, &root, &reason)) return fail(run, reason);
  const int root_bank = bank_of(root, "fs");
  // Must come before `root` is used as an index into the partitions below, since the name is free
  // text from bootargs.
  if (board.config.partition_index(root) < 0) {
    return fail(run, "no partition " + root + " on this board");
  }
  if (root_bank == 0) return fail(run, "rootfs " + root + ": no root file system partition");
  std::string image_names[2];
  // This index needs no check: nand_read records an image only after it has found its partition.
  const Partition& kernel_part =
      board.config.partitions[board.config.partition_index(image.partition)];
  // Reads stop at what nand read brought in, not at the partition's end. If SIZE was 0x1000, a
  // request for bytes past 4096 fails even though the flash holds them.
  auto read_kernel = [&](uint64_t offset, void* buffer, size_t length) {
    return offset + length <= image.size &&
           read_skipping_bad(board.flash, kernel_part, image.offset + offset, buffer, length);
  };
  if (!check_legacy_image(read_kernel, image.size, &image_names[0], &reason,
                          "what nand read read")) {
    return fail(run, "kernel " + image.partition + ": " + reason);
  }
  const Partition& part = board.config.partitions[board.config.partition_index(root)];
  auto read = [&](uint64_t offset, void* buffer, size_t length) {
    return read_skipping_bad(board.flash, part, offset, buffer, length);
  };
  bool ok;
  // The content decides how the root is checked, not the partition's name or bootargs.
  if (looks_like_ubi(read)) {
    // A UBI root: the volume bootargs mount must be in its volume table.
    const std::string volume = ubi_root_volume(args);
    // Only good blocks are counted, because `read` numbers its offsets over good blocks too.
    const uint64_t blocks = good_bytes(board.flash, part) / board.flash.block_size();
    ok = check_ubi_geometry(read, blocks, board.flash.page_size(), board.flash.block_size(),
                            &reason) &&
         check_ubi_root(read, blocks, board.flash.block_size(), volume, &reason);
    image_names[1] = "UBI volume " + volume;
  } else {
    // A root that is not UBI must be a legacy image that starts at the partition's beginning.
    ok = check_legacy_image(read, part.size, &image_names[1], &reason);
  }
  if (!ok) return fail(run, "rootfs " + root + ": " + reason);
  // The kernel starts; an armed boot-fails fault makes it panic and the
  // watchdog reset the board.
  std::string error;
  // Asked only once both images have passed, so a boot that fails on its images does not use up
  // one of the fault's boots. The fault goes by the kernel's bank, not the root's.
  if (boot_fault_fires(run.dir, board.config, kernel_bank, &error)) {
    if (!error.empty()) return fail(run, error);
    return fail(run, "kernel " + image.partition + " did not come up");
  }
  // Power-on: the kernel gets bootargs, mounts come up again.
  if (write_root_file(run.dir, "/proc/cmdline", args + "\n") != 0 ||
      write_root_file(run.dir, "/proc/mounts", default_mounts()) != 0) {
    return fail(run, "cannot write the board's root: " + std::string(strerror(errno)));
  }
  // The running bank is that of the root file system, whichever kernel was started. It is stored
  // after the root files are written, so a failure there leaves the old bank in board.conf.
  board.config.bank = root_bank;
  board.config.pending_reboot = false;
  if (save_config(run.dir, board.config) != 0) return fail(run, "cannot write board.conf");
  *run.output = "booted bank " + std::to_string(kernel_bank) + ": kernel " + image.partition +
                " \"" + image_names[0] + "\", rootfs " + root + " \"" + image_names[1] + "\"";
  return ScriptEnd::kBooted;
}

// nand read ADDR PART [OFFSET] SIZE
ScriptEnd nand_read(LoaderRun& run, const std::string& script,
                    const std::vector<std::string>& words) {
  const std::string what = script + ": nand read";
  // The words "nand" and "read" count too: five without OFFSET, six with it. SIZE is the last word
  // in both forms.
  if (words.size() != 5 && words.size() != 6) {
    return fail(run, what + " takes ADDR PART [OFFSET] SIZE");
  }
  uint64_t address = 0;
  Loaded image;
  image.partition = words[3];
  // The conditional yields a new string in either case, and binding it to a const reference keeps
  // it alive to the end of the function.
  const std::string& offset_text = words.size() == 6 ? words[4] : std::string("0");
  if (!loader_number(words[2], &address) || !loader_number(offset_text, &image.offset) ||
      !loader_number(words.back(), &image.size)) {
    return fail(run, what + ": ADDR, OFFSET and SIZE are hexadecimal numbers");
  }
  const int index = run.board.config.partition_index(image.partition);
  if (index < 0) return fail(run, what + ": no partition " + image.partition + " on this board");
  // The read stays inside the partition; bad blocks are skipped, so fewer
  // bytes may arrive than asked for when the partition has bad blocks.
  const Partition& part = run.board.config.partitions[index];
  // Compared by subtraction so that a huge OFFSET plus SIZE can't wrap round and pass. The first
  // test keeps the subtraction from going below 0.
  if (image.offset > part.size || image.size > part.size - image.offset) {
    return fail(run, what + ": " + hex(image.size) + " bytes at " + hex(image.offset) +
                         " are beyond " + image.partition);
  }
  const uint64_t good = good_bytes(run.board.flash, part);
  // In a partition of 0x200000 bytes with one bad block of 0x20000, good is 0x1e0000, so a read of
  // 0x200000 from offset 0 brings in 0x1e0000. An offset at or past the good bytes gives 0 instead
  // of a wrapped difference.
  image.size = image.offset >= good ? 0 : std::min(image.size, good - image.offset);
  run.memory[address] = image;
  // For a command, kDone means that it worked and the script goes on.
  return ScriptEnd::kDone;
}

// Runs the commands of variable `script`, expanding each as it runs.
ScriptEnd run_script(LoaderRun& run, const std::string& script) {
  // The pointer leads into the variables, which a setenv in the script may move or remove, so the
  // text is split into lines before the first command runs and not used afterwards.
  const std::string* text = run.env->get(script);
  if (text == nullptr) return fail(run, script + " is not set");
  // boot_with starts at depth 0, so 16 scripts may be open at once and the 17th fails. This is
  // what stops a variable that runs itself.
  if (++run.depth > 16) return fail(run, script + ": run nested too deeply");
  std::vector<LoaderLine> lines;
  std::string error;
  if (!split_boot_script(*text, &lines, &error)) return fail(run, script + ": " + error);
  // Looks names up at the moment a line is expanded, so a line sees what the setenv lines before
  // it have changed.
  auto lookup = [&](const std::string& name) { return run.env->get(name); };
  for (const LoaderLine& line : lines) {
    const std::vector<std::string> words = expand_words(line, lookup);
    if (words.empty()) continue;
    const std::string& verb = words[0];
    ScriptEnd end = ScriptEnd::kDone;
    if (verb == "setenv" && words.size() >= 2) {
      if (words.size() == 2) {
        // "setenv NAME" without a value removes the variable.
        unset_variable(&run.env->variables, words[1]);
      } else {
        // The words are joined with single spaces, so "setenv a b c" stores "b c". The change is
        // in memory only until a saveenv.
        std::string value = words[2];
        for (size_t i = 3; i < words.size(); ++i) value += " " + words[i];
        set_variable(&run.env->variables, words[1], value);
      }
    } else if (verb == "saveenv" && words.size() == 1) {
      save_environment(run.board, run.env, "saveenv", run.console);
    } else if (verb == "run" && words.size() >= 2) {
      // Several names run in order, and the first one that boots or fails ends the list.
      for (size_t i = 1; i < words.size() && end == ScriptEnd::kDone; ++i) {
        end = run_script(run, words[i]);
      }
    } else if (verb == "nand" && words.size() >= 2 && words[1] == "read") {
      end = nand_read(run, script, words);
    } else if (verb == "bootm") {
      if (words.size() != 2) return fail(run, script + ": bootm takes one address");
      uint64_t address = 0;
      if (!loader_number(words[1], &address))
        return fail(run, script + ": bootm " + words[1] + ": not an address");
      auto loaded = run.memory.find(address);
      if (loaded == run.memory.end()) {
        return fail(run, script + ": bootm " + words[1] + ": nothing was read to that address");
      }
      // boot_image either boots or fails, so the script does not go on after a bootm.
      end = boot_image(run, script, loaded->second);
    } else {
      std::string reason = script;
      reason += ": unknown command \"";
      reason += verb;
      if (verb == "nand" && words.size() >= 2) reason += " " + words[1];
      reason += "\"";
      return fail(run, reason);
    }
    if (end != ScriptEnd::kDone) return end;
  }
  // Reached only when the commands ran out. The other returns leave the depth raised, which does
  // no harm since they end the whole run.
  --run.depth;
  return ScriptEnd::kDone;
}

// Boots with the commands of variable `script` as the boot loader runs them.
int boot_with(const std::string& dir, Board& board, BootEnvironment* env, const std::string& script,
              std::string* output, std::string* console) {
  LoaderRun run{dir, board, env, output, console, {}, 0};
  // On kBooted and kFailed `output` is already set; only a script that ran out of commands still
  // needs its message.
  switch (run_script(run, script)) {
    case ScriptEnd::kBooted:
      return 0;
    case ScriptEnd::kFailed:
      return 1;
    case ScriptEnd::kDone:
      break;
  }
  return boot_failed(output, script + " ended without booting");
}

// altbootcmd, for the command forms of loader_script.h; `run` boots.
int run_altbootcmd(const std::string& dir, Board& board, BootEnvironment* env, std::string* output,
                   std::string* console) {
  const std::string* script = env->get("altbootcmd");
  std::vector<LoaderCommand> commands;
  // The script is parsed whole before its first command runs, so one that can't be parsed changes
  // nothing.
  if (script == nullptr || !parse_loader_script(*script, &commands))
    return boot_failed(output, "cannot run altbootcmd");
  for (const LoaderCommand& c : commands) {
    switch (c.kind) {
      case LoaderCommand::kSetenv:
        if (c.has_value)
          set_variable(&env->variables, c.name, c.value);
        else
          unset_variable(&env->variables, c.name);
        break;
      case LoaderCommand::kSaveenv:
        save_environment(board, env, "saveenv", console);
        break;
      case LoaderCommand::kRun:
        // The first `run` decides the result: commands after it are not reached, even when it
        // fails.
        return boot_with(dir, board, env, c.name, output, console);
    }
  }
  return boot_failed(output, "altbootcmd ended without booting");
}

// The boot loader starts only from a complete image in its partition (a
// cut inside its rewrite leaves none): a board without such a partition
// has nothing to check.
bool boot_loader_whole(Board& board) {
  const int index = board.config.partition_index("uboot");
  if (index < 0) return true;
  const Partition& part = board.config.partitions[index];
  // The image may be no longer than the partition's good bytes. Its name and the reason for a
  // refusal are dropped, as the caller has a message of its own.
  auto read = [&](uint64_t offset, void* buffer, size_t length) {
    return read_skipping_bad(board.flash, part, offset, buffer, length);
  };
  std::string name, reason;
  return check_legacy_image(read, good_bytes(board.flash, part), &name, &reason);
}

}  // namespace

// One power-on: choose the environment, check the boot loader, count the boot, then run bootcmd
// or, past the limit, altbootcmd. Returns 0 when the board booted and 1 when not, with `output`
// telling which; `console` gets the lines printed on the way and may be null.
int boot_board(const std::string& dir, std::string* output, std::string* console) {
  std::string error;
  BootEnvironment env;
  if (read_boot_environment(dir, &env, &error) != 0) return boot_failed(output, error);
  if (env.chosen < 0) {
    return boot_failed(output, std::string("no valid environment copy; the default environment's "
                                           "bootcmd does a network boot: \"") +
                                   kDefaultEnvBootcmd + "\"");
  }
  Board board;
  if (open_board(dir, &board, &error) != 0) return boot_failed(output, error);
  if (!boot_loader_whole(board)) return boot_failed(output, "boot loader damaged");
  // The boot count: kept only while an upgrade is being tried.
  const bool counting = decimal_variable(env, "upgrade_available") != 0;
  // Without an upgrade being tried the count is 1, which exceeds no limit other than 0, and 0
  // means no limit. So altbootcmd is reached only while counting.
  const uint64_t count = (counting ? decimal_variable(env, "bootcount") : 0) + 1;
  if (counting) {
    // Stored before anything is booted, so that a boot which then fails has been counted. If the
    // save fails the boot still goes on with the new count in memory.
    set_variable(&env.variables, "bootcount", std::to_string(count));
    save_environment(board, &env, "bootcount " + std::to_string(count), console);
  }
  const uint64_t limit = decimal_variable(env, "bootlimit");
  // The limit is the number of tries allowed: with bootlimit 3, a stored bootcount of 2 becomes 3
  // and bootcmd still runs, while a stored 3 becomes 4 and altbootcmd takes over.
  if (limit != 0 && count > limit) {
    std::string exceeded =
        "bootcount " + std::to_string(count) + " exceeds bootlimit " + std::to_string(limit);
    if (env.get("altbootcmd") == nullptr)
      return boot_failed(output, exceeded + " and there is no altbootcmd");
    say(console, exceeded + ": running altbootcmd");
    return run_altbootcmd(dir, board, &env, output, console);
  }
  return boot_with(dir, board, &env, "bootcmd", output, console);
}

// Lists the variables as the boot loader would take them, one NAME=VALUE line each in stored
// order. Without a valid copy these are the defaults, and that is no error. On failure `output` is
// left untouched.
int list_environment(const std::string& dir, std::string* output) {
  std::string error;
  BootEnvironment env;
  if (read_boot_environment(dir, &env, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  output->clear();
  for (const auto& v : env.variables) *output += v.first + "=" + v.second + "\n";
  return 0;
}

// Applies the changes in memory, in order, and saves once at the end, so a malformed change leaves
// the flash as it was. Without a valid copy the changes are made to the default variables, which
// are then saved along with them.
int change_environment(const std::string& dir, const std::vector<std::string>& changes,
                       bool unset) {
  std::string error;
  BootEnvironment env;
  Board board;
  if (read_boot_environment(dir, &env, &error) != 0 || open_board(dir, &board, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  for (const std::string& change : changes) {
    const size_t eq = change.find('=');
    // A name to unset may hold no '=', while a setting needs one after a name that is not empty.
    // "a=" passes with an empty value and "a=b=c" sets a to "b=c".
    if (change.empty() || eq == 0 || (unset ? eq != std::string::npos : eq == std::string::npos)) {
      fprintf(stderr, "%s: expected %s\n", change.c_str(), unset ? "NAME" : "NAME=VALUE");
      return -1;
    }
    if (unset) {
      unset_variable(&env.variables, change);
    } else {
      set_variable(&env.variables, change.substr(0, eq), change.substr(eq + 1));
    }
  }
  if (save_loader_environment(board.flash, board.config, &env, &error) != 0) {
    fprintf(stderr, "cannot save the environment: %s\n", error.c_str());
    return -1;
  }
  return 0;
}

// Adds faults to those already armed. board.conf is written only after every spec has parsed, so
// one bad spec arms none of them.
int arm_faults(const std::string& dir, const std::vector<std::string>& specs) {
  BoardConfig config;
  std::string error;
  if (load_config(dir, &config, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  for (const auto& text : specs) {
    Fault fault;
    if (parse_fault(text, &fault, &error) != 0) {
      fprintf(stderr, "%s\n", error.c_str());
      return -1;
    }
    bool replaced = false;
    for (auto& f : config.faults) {
      // A fault in the same slot takes the new value instead of being added twice. Specs of this
      // call are compared as well, so the last one for a slot wins.
      if (same_fault_slot(f, fault)) {
        f.value = fault.value;
        replaced = true;
      }
    }
    if (!replaced) config.faults.push_back(fault);
  }
  if (save_config(dir, config) != 0) {
    fprintf(stderr, "cannot write %s/board.conf: %s\n", dir.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// Disarms all faults; the rest of the configuration is written back as it was loaded.
int clear_faults(const std::string& dir) {
  BoardConfig config;
  std::string error;
  if (load_config(dir, &config, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  config.faults.clear();
  if (save_config(dir, config) != 0) {
    fprintf(stderr, "cannot write %s/board.conf: %s\n", dir.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int last_run_figures(const std::string& dir, Figures* figures) {
  return read_figures(dir, figures);
}

// Writes a generated kernel image to a host file, replacing one that exists. The size must leave
// room for the header and fit in 32 bits; both limits are checked before the file is touched.
int write_payload(const std::string& path, const std::string& name, uint64_t size) {
  if (size < kLegacyHeaderSize || size > 0xFFFFFFFFull) {
    fprintf(stderr, "payload size must be 64 to 4294967295 bytes\n");
    return -1;
  }
  if (name.size() > 32) {
    fprintf(stderr, "payload name is at most 32 characters\n");
    return -1;
  }
  // The whole image is built in memory, so a large size needs that much memory.
  std::vector<unsigned char> image =
      make_legacy_image(name, static_cast<size_t>(size), kLegacyTypeKernel);
  FILE* file = ::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    fprintf(stderr, "cannot create %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  bool ok = fwrite(image.data(), 1, image.size(), file) == image.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too, because buffered data may fail to reach the disk only then.
  if (fclose(file) != 0 || !ok) {
    fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace sim
