// The boot loader's view of a board: the environment copy it takes, and what
// it boots.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>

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
  unsigned char* out = static_cast<unsigned char*>(buffer);
  uint32_t bs = flash.block_size();
  uint64_t logical_block = offset / bs;
  uint64_t physical = part.offset;
  uint64_t end = part.offset + part.size;
  // Find the physical block of the logical block.
  for (uint64_t good = 0;; physical += bs) {
    if (physical >= end) return false;
    if (flash.block_is_bad(physical / bs)) continue;
    if (good == logical_block) break;
    good++;
  }
  uint64_t within = offset % bs;
  while (length > 0) {
    if (physical >= end) return false;
    if (flash.block_is_bad(physical / bs)) {
      physical += bs;
      continue;
    }
    size_t n = bs - within < length ? static_cast<size_t>(bs - within) : length;
    if (flash.read(physical + within, out, n) != 0) return false;
    out += n;
    length -= n;
    within = 0;
    physical += bs;
  }
  return true;
}

void parse_variables(const unsigned char* data, size_t length,
                     std::vector<std::pair<std::string, std::string>>* out) {
  size_t pos = 0;
  while (pos < length && data[pos] != 0) {
    const void* nul = memchr(data + pos, 0, length - pos);
    if (nul == nullptr) break;  // not terminated: the list ends here
    size_t end = static_cast<const unsigned char*>(nul) - data;
    std::string entry(reinterpret_cast<const char*>(data + pos), end - pos);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) out->emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    pos = end + 1;
  }
}

struct Board {
  BoardConfig config;
  Flash flash;
};

int open_board(const std::string& dir, Board* board, std::string* error) {
  if (load_config(dir, &board->config, error) != 0) return -1;
  return board->flash.open(dir, board->config, false, error);
}

// Finds "KEY" followed by a digit; returns the digit or -1.
int bank_digit(const std::string& text, const std::string& key) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    char c = at + key.size() < text.size() ? text[at + key.size()] : '\0';
    if (c >= '0' && c <= '9') return c - '0';
  }
  return -1;
}

}  // namespace

const char kDefaultEnvBootcmd[] =
    "bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm";

const std::string* BootEnvironment::get(const std::string& name) const {
  for (const auto& v : variables)
    if (v.first == name) return &v.second;
  return nullptr;
}

int read_boot_environment(const std::string& dir, BootEnvironment* env, std::string* error) {
  *env = BootEnvironment();
  Board board;
  if (open_board(dir, &board, error) != 0) return -1;
  std::vector<unsigned char> copies[2];
  const char* names[2] = {"env1", "env2"};
  for (int i = 0; i < 2; i++) {
    EnvCopyView& view = env->copies[i];
    int index = board.config.partition_index(names[i]);
    if (index < 0) continue;
    const Partition& part = board.config.partitions[index];
    if (i == 0) env->nor = part.nor;
    if (!read_env_copy(board.flash, part, &copies[i])) continue;
    view.readable = true;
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

int boot_failed(std::string* output, const std::string& reason) {
  output->assign("boot failed: ");
  output->append(reason);
  return 1;
}

void say(std::string* console, const std::string& line) {
  if (console == nullptr) return;
  console->append(line);
  console->push_back('\n');
}

// A variable read as the boot loader reads its counters: the decimal digits
// it starts with, 0 when it is missing or starts with none.
uint64_t decimal_variable(const BootEnvironment& env, const char* name) {
  const std::string* text = env.get(name);
  uint64_t value = 0;
  if (text == nullptr) return 0;
  for (char c : *text) {
    if (c < '0' || c > '9') break;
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
    if (!boot_fails(*it, &fault_bank, &left) || fault_bank != bank) continue;
    if (left == 1) {
      config.faults.erase(it);
    } else {
      it->value = std::to_string(bank);
      it->value += ':';
      it->value += std::to_string(left - 1);
    }
    if (save_config(dir, config) != 0) *error = "cannot write board.conf";
    return true;
  }
  return false;
}

// Boots with the boot command in variable `command` and with bootargs.
int boot_kernel(const std::string& dir, Board& board, const BootEnvironment& env,
                const std::string& command, std::string* output) {
  const std::string* bootcmd = env.get(command);
  const std::string* bootargs = env.get("bootargs");
  int kernel_bank = bootcmd == nullptr ? -1 : bank_digit(*bootcmd, "ker");
  if (kernel_bank < 0) {
    return boot_failed(output, command + " loads no kernel partition (\"" +
                                   (bootcmd == nullptr ? "no " + command : *bootcmd) + "\")");
  }
  int root_bank = bootargs == nullptr ? -1 : bank_digit(*bootargs, "ubi.mtd=fs");
  if (root_bank < 0) {
    return boot_failed(output, "bootargs name no root partition (no \"ubi.mtd=fs\" in \"" +
                                   (bootargs == nullptr ? std::string("no bootargs") : *bootargs) +
                                   "\")");
  }
  std::string part_names[2] = {"ker" + std::to_string(kernel_bank),
                               "fs" + std::to_string(root_bank)};
  std::string image_names[2];
  for (int i = 0; i < 2; i++) {
    int index = board.config.partition_index(part_names[i]);
    if (index < 0) return boot_failed(output, "no partition " + part_names[i] + " on this board");
    const Partition& part = board.config.partitions[index];
    std::string reason;
    auto read = [&](uint64_t offset, void* buffer, size_t length) {
      return read_skipping_bad(board.flash, part, offset, buffer, length);
    };
    bool ok;
    if (i == 1 && looks_like_ubi(read)) {
      // A UBI root: the volume bootargs mount must be in its volume table.
      const std::string volume = ubi_root_volume(*bootargs);
      uint64_t blocks = 0;
      for (uint64_t o = 0; o < part.size; o += board.flash.block_size())
        if (!board.flash.block_is_bad((part.offset + o) / board.flash.block_size())) blocks++;
      ok = check_ubi_root(read, blocks, board.flash.block_size(), volume, &reason);
      image_names[i] = "UBI volume " + volume;
    } else {
      ok = check_legacy_image(read, part.size, &image_names[i], &reason);
    }
    if (!ok)
      return boot_failed(output, (i == 0 ? "kernel " : "rootfs ") + part_names[i] + ": " + reason);
  }
  // The kernel starts; an armed boot-fails fault makes it panic and the
  // watchdog reset the board.
  std::string error;
  if (boot_fault_fires(dir, board.config, kernel_bank, &error)) {
    if (!error.empty()) return boot_failed(output, error);
    return boot_failed(output, "kernel " + part_names[0] + " did not come up");
  }
  // Power-on: the kernel gets bootargs, mounts come up again.
  if (write_root_file(dir, "/proc/cmdline", *bootargs + "\n") != 0 ||
      write_root_file(dir, "/proc/mounts", default_mounts()) != 0) {
    return boot_failed(output, "cannot write the board's root: " + std::string(strerror(errno)));
  }
  board.config.bank = root_bank;
  board.config.pending_reboot = false;
  if (save_config(dir, board.config) != 0) return boot_failed(output, "cannot write board.conf");
  *output = "booted bank " + std::to_string(kernel_bank) + ": kernel " + part_names[0] + " \"" +
            image_names[0] + "\", rootfs " + part_names[1] + " \"" + image_names[1] + "\"";
  return 0;
}

// altbootcmd, for the command forms of loader_script.h; `run` boots.
int run_altbootcmd(const std::string& dir, Board& board, BootEnvironment* env, std::string* output,
                   std::string* console) {
  const std::string* script = env->get("altbootcmd");
  std::vector<LoaderCommand> commands;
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
        return boot_kernel(dir, board, *env, c.name, output);
    }
  }
  return boot_failed(output, "altbootcmd ended without booting");
}

}  // namespace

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
  // The boot count: kept only while an upgrade is being tried.
  const bool counting = decimal_variable(env, "upgrade_available") != 0;
  const uint64_t count = (counting ? decimal_variable(env, "bootcount") : 0) + 1;
  if (counting) {
    set_variable(&env.variables, "bootcount", std::to_string(count));
    save_environment(board, &env, "bootcount " + std::to_string(count), console);
  }
  const uint64_t limit = decimal_variable(env, "bootlimit");
  if (limit != 0 && count > limit) {
    std::string exceeded =
        "bootcount " + std::to_string(count) + " exceeds bootlimit " + std::to_string(limit);
    if (env.get("altbootcmd") == nullptr)
      return boot_failed(output, exceeded + " and there is no altbootcmd");
    say(console, exceeded + ": running altbootcmd");
    return run_altbootcmd(dir, board, &env, output, console);
  }
  return boot_kernel(dir, board, env, "bootcmd", output);
}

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

int write_payload(const std::string& path, const std::string& name, uint64_t size) {
  if (size < kLegacyHeaderSize || size > 0xFFFFFFFFull) {
    fprintf(stderr, "payload size must be 64 to 4294967295 bytes\n");
    return -1;
  }
  if (name.size() > 32) {
    fprintf(stderr, "payload name is at most 32 characters\n");
    return -1;
  }
  std::vector<unsigned char> image =
      make_legacy_image(name, static_cast<size_t>(size), kLegacyTypeKernel);
  FILE* file = ::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    fprintf(stderr, "cannot create %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  bool ok = fwrite(image.data(), 1, image.size(), file) == image.size();
  if (fclose(file) != 0 || !ok) {
    fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace sim
