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
#include "sim/root_files.h"
#include "sim/ubi_image.h"

namespace sim {

namespace {

constexpr uint32_t kEnvSize = 0x40000;
constexpr uint32_t kEnvDataSize = kEnvSize - 5;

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

int choose_copy(const BootEnvironment& env) {
  bool a = env.copies[0].crc_valid, b = env.copies[1].crc_valid;
  if (a && !b) return 0;
  if (b && !a) return 1;
  if (!a && !b) return -1;
  uint8_t f0 = env.copies[0].flag, f1 = env.copies[1].flag;
  if (env.nor) {
    if (f0 == 1 && f1 == 0) return 0;
    if (f0 == 0 && f1 == 1) return 1;
    if (f0 == f1) return 0;
    if (f0 == 0xFF) return 0;
    if (f1 == 0xFF) return 1;
    return 0;
  }
  if (f0 == 255 && f1 == 0) return 1;
  if (f1 == 255 && f0 == 0) return 0;
  if (f1 > f0) return 1;
  return 0;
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
    if (part.size < kEnvSize) continue;
    bool bad = false;
    for (uint64_t o = 0; o < kEnvSize; o += board.flash.block_size())
      if (board.flash.block_is_bad((part.offset + o) / board.flash.block_size())) bad = true;
    if (bad) continue;
    copies[i].resize(kEnvSize);
    if (board.flash.read(part.offset, copies[i].data(), kEnvSize) != 0) continue;
    view.readable = true;
    view.stored_crc = load_le32(copies[i].data());
    view.flag = copies[i][4];
    view.crc_valid = crc32(0, copies[i].data() + 5, kEnvDataSize) == view.stored_crc;
  }
  env->chosen = choose_copy(*env);
  if (env->chosen < 0) {
    env->variables = {{"bootcmd", kDefaultEnvBootcmd}, {"bootdelay", "5"}, {"baudrate", "115200"}};
  } else {
    parse_variables(copies[env->chosen].data() + 5, kEnvDataSize, &env->variables);
  }
  return 0;
}

int boot_board(const std::string& dir, std::string* output) {
  std::string error;
  BootEnvironment env;
  if (read_boot_environment(dir, &env, &error) != 0) {
    *output = "boot failed: " + error;
    return 1;
  }
  if (env.chosen < 0) {
    *output = std::string(
                  "boot failed: no valid environment copy; the default environment's "
                  "bootcmd does a network boot: \"") +
              kDefaultEnvBootcmd + "\"";
    return 1;
  }
  const std::string* bootcmd = env.get("bootcmd");
  const std::string* bootargs = env.get("bootargs");
  int kernel_bank = bootcmd == nullptr ? -1 : bank_digit(*bootcmd, "ker");
  if (kernel_bank < 0) {
    *output = "boot failed: bootcmd loads no kernel partition (\"" +
              (bootcmd == nullptr ? std::string("no bootcmd") : *bootcmd) + "\")";
    return 1;
  }
  int root_bank = bootargs == nullptr ? -1 : bank_digit(*bootargs, "ubi.mtd=fs");
  if (root_bank < 0) {
    *output = "boot failed: bootargs name no root partition (no \"ubi.mtd=fs\" in \"" +
              (bootargs == nullptr ? std::string("no bootargs") : *bootargs) + "\")";
    return 1;
  }
  Board board;
  if (open_board(dir, &board, &error) != 0) {
    *output = "boot failed: " + error;
    return 1;
  }
  std::string part_names[2] = {"ker" + std::to_string(kernel_bank),
                               "fs" + std::to_string(root_bank)};
  std::string image_names[2];
  for (int i = 0; i < 2; i++) {
    int index = board.config.partition_index(part_names[i]);
    if (index < 0) {
      *output = "boot failed: no partition " + part_names[i] + " on this board";
      return 1;
    }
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
    if (!ok) {
      *output = "boot failed: " + std::string(i == 0 ? "kernel " : "rootfs ") + part_names[i] +
                ": " + reason;
      return 1;
    }
  }
  // Power-on: the kernel gets bootargs, mounts come up again.
  if (write_root_file(dir, "/proc/cmdline", *bootargs + "\n") != 0 ||
      write_root_file(dir, "/proc/mounts", default_mounts()) != 0) {
    *output = "boot failed: cannot write the board's root: " + std::string(strerror(errno));
    return 1;
  }
  board.config.bank = root_bank;
  board.config.pending_reboot = false;
  if (save_config(dir, board.config) != 0) {
    *output = "boot failed: cannot write board.conf";
    return 1;
  }
  *output = "booted bank " + std::to_string(kernel_bank) + ": kernel " + part_names[0] + " \"" +
            image_names[0] + "\", rootfs " + part_names[1] + " \"" + image_names[1] + "\"";
  return 0;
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
      if (f.kind == fault.kind) {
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
