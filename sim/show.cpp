// The text of "boardsim show".
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "common/packed.h"
#include "sim/board.h"
#include "sim/config.h"

namespace sim {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer results are cut to 1023 characters, so texts of unknown length, such as bootargs, are
  // appended to the output directly instead.
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  return buffer;
}

// The environment variables that may hold a partition record, in the order they are printed.
const char* const kRecordNames[] = {"uboot", "env1", "env2", "ker1", "ker2", "fs1",
                                    "fs2",   "cfg",  "oem",  "rsd",  "ai"};

}  // namespace

// Both loads that can fail come before the output is touched, so on -1 *output keeps its old
// content and the reason is on standard error. Missing figures of a last run are not an error.
int show_board(const std::string& dir, std::string* output) {
  BoardConfig config;
  std::string error;
  if (load_config(dir, &config, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  BootEnvironment env;
  if (read_boot_environment(dir, &env, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  std::string& out = *output;
  out.clear();
  uint64_t blocks = config.chip_size() / config.block_size;
  out += format(
      "geometry: page %u bytes, OOB %u bytes, erase block %u bytes, %llu blocks, "
      "%llu bytes\n",
      config.page_size, config.oob_size, config.block_size, static_cast<unsigned long long>(blocks),
      static_cast<unsigned long long>(config.chip_size()));
  out += format("running bank: %d\n", config.bank);
  out += format("pending reboot: %s\n", config.pending_reboot ? "yes" : "no");
  out += "partitions:\n";
  for (size_t i = 0; i < config.partitions.size(); i++) {
    const Partition& p = config.partitions[i];
    out += format("  mtd%-2u %-6s offset 0x%08llx size 0x%08x %s\n", static_cast<unsigned>(i),
                  p.name.c_str(), static_cast<unsigned long long>(p.offset), p.size,
                  p.nor ? "NOR" : "NAND");
  }
  out += "bad blocks:";
  if (config.bad_blocks.empty()) out += " none";
  for (uint32_t b : config.bad_blocks) {
    // Widened before multiplying, since the byte offset may not fit 32 bits: block 40000 of 128
    // KiB starts at 5242880000.
    uint64_t at = static_cast<uint64_t>(b) * config.block_size;
    // Stays "?" for a block that lies in no partition.
    std::string where = "?";
    for (size_t i = 0; i < config.partitions.size(); i++) {
      const Partition& p = config.partitions[i];
      // The end is exclusive, so a block at a boundary belongs to the partition that starts there.
      // With 128 KiB blocks, block 5 is at 0xa0000 and shows as +0x20000 in a partition at offset
      // 0x80000. If partitions overlap, the last match is shown.
      if (at >= p.offset && at < p.offset + p.size)
        where = format("mtd%u %s +0x%llx", static_cast<unsigned>(i), p.name.c_str(),
                       static_cast<unsigned long long>(at - p.offset));
    }
    out += format(" %u (%s)", b, where.c_str());
  }
  out += "\n";
  // The copies are indexed from 0 but shown as env1 and env2; the same shift applies to the chosen
  // copy below.
  for (int i = 0; i < 2; i++) {
    const EnvCopyView& c = env.copies[i];
    if (!c.readable)
      out += format("env%d: unreadable (missing, or too few good blocks in its range)\n", i + 1);
    else
      out += format("env%d: CRC %s (0x%08x), flag %u\n", i + 1, c.crc_valid ? "valid" : "invalid",
                    c.stored_crc, c.flag);
  }
  if (env.chosen < 0)
    out += "boot loader takes: the default environment (no valid copy)\n";
  else
    out += format("boot loader takes: env%d (%s flags)\n", env.chosen + 1,
                  env.nor ? "boolean" : "incremental");
  // A null pointer means the variable is not set and prints "(none)"; one that is set but empty
  // prints nothing after the colon.
  const std::string* bootargs = env.get("bootargs");
  const std::string* bootcmd = env.get("bootcmd");
  out += "bootargs: " + (bootargs != nullptr ? *bootargs : std::string("(none)")) + "\n";
  out += "bootcmd: " + (bootcmd != nullptr ? *bootcmd : std::string("(none)")) + "\n";
  // The boot count and its fallback, where they are set.
  for (const char* name : {"bootlimit", "bootcount", "upgrade_available", "altbootcmd"}) {
    const std::string* value = env.get(name);
    if (value == nullptr) continue;
    out += name;
    out += ": ";
    out += *value;
    out += '\n';
  }
  out += "records:\n";
  bool any = false;
  for (const char* name : kRecordNames) {
    const std::string* text = env.get(name);
    if (text == nullptr) continue;
    any = true;
    // sscanf stops at the first part that does not match, and the fields after it keep these
    // zeros, so a malformed record is still listed.
    char rname[32] = {0};
    unsigned version = 0, size = 0, date = 0;
    // %31s leaves room for the terminator in rname and ends at white space. The name is read only
    // to get past it, as the line below prints the variable's name. A tab in the format matches
    // any run of white space.
    sscanf(text->c_str(), "name:%31s\tver:0x%08x\tsize:%u\tdate:0x%08x ", rname, &version, &size,
           &date);
    char v[32], d[32];
    format_version(v, sizeof(v), version);
    format_date(d, sizeof(d), date);
    out += format("  %-6s version %s, size %u, date %s\n", name, v, size, d);
  }
  if (!any) out += "  none\n";
  out += "faults:";
  if (config.faults.empty()) out += " none";
  for (const auto& f : config.faults) out += " " + f.kind + "=" + f.value;
  out += "\n";
  Figures fig;
  if (read_figures(dir, &fig) != 0) {
    out += "last run: none\n";
  } else {
    out += format(
        "last run: %llu page reads, %llu page programs, %llu block erases, %llu mutations, "
        "%llu programs of non-erased pages, %llu writes to bad blocks, %llu failed by faults, "
        "%llu all-0xFF pages left erased\n",
        static_cast<unsigned long long>(fig.page_reads),
        static_cast<unsigned long long>(fig.page_programs),
        static_cast<unsigned long long>(fig.block_erases),
        static_cast<unsigned long long>(fig.mutations),
        static_cast<unsigned long long>(fig.reprograms),
        static_cast<unsigned long long>(fig.bad_block_writes),
        static_cast<unsigned long long>(fig.failed_operations),
        static_cast<unsigned long long>(fig.pages_left_erased));
    // Microseconds and nanoseconds are both shown as seconds: a slept_us of 1500000 prints as
    // 1.500000.
    out += format(
        "          %llu commands, %llu syncs, %llu cache drops, slept %.6f s (virtual), "
        "estimated flash-device time %.6f s%s\n",
        static_cast<unsigned long long>(fig.commands), static_cast<unsigned long long>(fig.syncs),
        static_cast<unsigned long long>(fig.cache_drops), fig.slept_us / 1e6, fig.flash_ns / 1e9,
        fig.power_cut ? ", ended by a power cut" : "");
    // Tells a run that ended before reaching its armed cut from one with no cut armed; a cut that
    // did happen is already reported in the line above.
    if (fig.power_cut_armed && !fig.power_cut) {
      out += format("          power cut armed at %llu, the run ended after %llu mutations\n",
                    static_cast<unsigned long long>(fig.power_cut_at),
                    static_cast<unsigned long long>(fig.mutations));
    }
  }
  return 0;
}

}  // namespace sim
