// Creating a board directory.
#include "sim/board.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crc32.h"
#include "common/le.h"
#include "common/markers.h"
#include "common/packed.h"
#include "sim/config.h"
#include "sim/flash.h"
#include "sim/legacy_image.h"
#include "sim/loader_env.h"
#include "sim/root_files.h"

namespace sim {

const char kDefaultEepromCode[] = "QDK47R6352TB807G0250P03311002298";

// Kernel command line for a bank: bank 2 gives ubi.mtd=fs2. It goes both into /proc/cmdline of the
// simulated root and into the environment's bootargs, so the two agree on the bank in use.
std::string default_bootargs(int bank) {
  return "mem=256M console=ttyAMA0,115200 ubi.mtd=fs" + std::to_string(bank) +
         " root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
}

// Loads 0x400000 bytes (4 MiB) from the bank's kernel partition, ker2 for bank 2, and boots from
// the address they were loaded to. The bank has to be the one given to default_bootargs(), or
// kernel and root file system would come from different banks.
std::string default_bootcmd(int bank) {
  return "nand read 0x82000000 ker" + std::to_string(bank) + " 0x400000; bootm 0x82000000";
}

namespace {

struct Release {
  const char* version;
  const char* date;
};
// Bank 1 holds the current release, bank 2 an older one.
const Release kCurrent = {"45.7.0.80", "2023/5/10"};
const Release kOlder = {"45.7.0.78", "2022/8/1"};
// These sizes serve twice in create_board(): in the default records and as the lengths of the
// generated images, which are cut to the partition when it is smaller.
constexpr uint32_t kKernelImageSize = 192 * 1024;
constexpr uint32_t kRootImageSize = 384 * 1024;
constexpr uint32_t kBootLoaderSize = 256 * 1024;
constexpr uint32_t kAiSize = 128 * 1024;

// Returns -1 so that a caller can report and leave in one statement.
int fail(const std::string& message) {
  fprintf(stderr, "boardsim: %s\n", message.c_str());
  return -1;
}

// Builds the value part of a version record: tabs between the fields and one space after the date.
// A size of 192 KiB appears as size:196608, while version and date are printed as eight hex
// digits.
std::string record_text(const std::string& name, uint32_t version, uint32_t size, uint32_t date) {
  char text[128];
  snprintf(text, sizeof(text), "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name.c_str(), version,
           size, date);
  return text;
}

int parse_record(const std::string& text, std::string* name, std::string* value) {
  // NAME=VERSION,SIZE,YYYY/M/D
  size_t eq = text.find('=');
  // The search starts at the '=', so a comma before it is not taken for the end of the version.
  // Without an '=' it starts at 0, which only keeps the call valid; the check below rejects that
  // text.
  size_t c1 = text.find(',', eq == std::string::npos ? 0 : eq);
  size_t c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
  if (eq == std::string::npos || eq == 0 || c1 == std::string::npos || c2 == std::string::npos)
    return -1;
  uint32_t version, date;
  std::string size_text = text.substr(c1 + 1, c2 - c1 - 1);
  char* end = nullptr;
  // Base 0 accepts 196608 as well as 0x30000. An empty size needs its own check below, because
  // strtoull then stops at the terminator just as it does after a good number. Values above 32
  // bits are refused before the cast could cut them.
  unsigned long long size = strtoull(size_text.c_str(), &end, 0);
  if (parse_version(text.substr(eq + 1, c1 - eq - 1).c_str(), &version) != 0 ||
      parse_date(text.substr(c2 + 1).c_str(), &date) != 0 || size_text.empty() || *end != '\0' ||
      size > 0xFFFFFFFFull)
    return -1;
  *name = text.substr(0, eq);
  // With 31 characters of name the record text takes at most 84 characters, which fits the
  // 128-byte buffer of record_text().
  if (name->size() > 31) return -1;
  *value = record_text(*name, version, static_cast<uint32_t>(size), date);
  return 0;
}

// Writes bytes at a partition offset, page by page, skipping bad blocks (as
// the factory's programmer does).
int program_partition(Flash& flash, const Partition& part, const unsigned char* data,
                      size_t length) {
  uint32_t bs = flash.block_size(), ps = flash.page_size();
  uint64_t physical = part.offset;
  size_t done = 0;
  while (done < length) {
    // Badness belongs to a whole block, so it is looked up only when a block's first page is
    // reached. With 128 KiB blocks, a partition at 0x100000 whose first block is bad gets its
    // first byte at 0x120000, and all later data moves up by one block too.
    if (physical % bs == 0) {
      while (physical < part.offset + part.size && flash.block_is_bad(physical / bs))
        physical += bs;
    }
    // Reached when skipped blocks have used up the room; without this check the data would run on
    // into the next partition.
    if (physical >= part.offset + part.size) return -1;
    // The last piece may be shorter than a page, but the position still advances by a full page.
    size_t n = length - done < ps ? length - done : ps;
    if (flash.program(physical, data + done, n, !part.nor) != 0) return -1;
    done += n;
    physical += ps;
  }
  return 0;
}

// Builds the simulated root under dir/root: directories first, then a list of files that is
// written in one loop at the end. A bad library name or an unreadable key therefore stops the work
// before any of the files is written. The command log lies beside root, not in it.
int make_root(const std::string& dir, const BoardConfig& config, const BoardOptions& options) {
  std::error_code ec;
  const char* dirs[] = {"root/proc/sys/vm", "root/dev/shm",   "root/tmp",
                        "root/mnt/nand",    "root/mnt/nand2", "root/mnt/nand3",
                        "root/mnt/nand4",   "root/mnt/nand5", "root/opt/app/libs"};
  for (const char* d : dirs) {
    std::filesystem::create_directories(dir + "/" + d, ec);
    if (ec) return fail("cannot create " + dir + "/" + d + ": " + ec.message());
  }
  std::vector<std::pair<std::string, std::string>> files = {
      {"/proc/cmdline", default_bootargs(config.bank) + "\n"},
      {"/proc/mtd", proc_mtd_text(config)},
      {"/proc/mounts", default_mounts()},
      {"/proc/sys/vm/drop_caches", "0\n"},
      {"/dev/ubi_ctrl", ""}};
  // One empty node per partition, numbered in the order of config.partitions, so /dev/mtd3 stands
  // for the partition with index 3.
  for (size_t i = 0; i < config.partitions.size(); i++)
    files.emplace_back("/dev/mtd" + std::to_string(i), "");
  if (!options.no_eeprom) files.emplace_back("/dev/i2c-2", "");
  if (!options.no_dev_mem) files.emplace_back("/dev/mem", "");
  if (!options.sensor.empty()) files.emplace_back(kSensorTypeFile, options.sensor + "\n");
  // Only the last part of the path counts, and the file is created empty: "build/libx.so" becomes
  // /opt/app/libs/libx.so. A path ending in a slash has no file name and is refused.
  for (const auto& lib : options.ai_libs) {
    std::string base = std::filesystem::path(lib).filename().string();
    if (base.empty() || base == "." || base == "..") return fail("bad AI library name " + lib);
    files.emplace_back("/opt/app/libs/" + base, "");
  }
  for (const auto& key : options.keys) {
    std::string base = std::filesystem::path(key).filename().string();
    // The length test comes first because size() - 4 would wrap around for a shorter name; it also
    // refuses a bare ".pub".
    if (base.size() <= 4 || base.compare(base.size() - 4, 4, ".pub") != 0 || base[0] == '.') {
      return fail("a key file is named NAME.pub: " + key);
    }
    std::ifstream in(key, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty key file is accepted: copying no characters sets the fail bit of `text`, not of
    // `in`.
    if (!in) return fail("cannot read " + key + ": " + strerror(errno));
    std::filesystem::create_directories(dir + "/root/etc/update/keys", ec);
    if (ec) return fail("cannot create " + dir + "/root/etc/update/keys: " + ec.message());
    files.emplace_back("/etc/update/keys/" + base, text.str());
  }
  for (const auto& f : files) {
    if (write_root_file(dir, f.first.c_str(), f.second) != 0)
      return fail("cannot write root" + f.first + ": " + strerror(errno));
  }
  FILE* log = ::fopen((dir + "/commands.log").c_str(), "w");
  if (log == nullptr || fclose(log) != 0) return fail("cannot create commands.log");
  return 0;
}

}  // namespace

// Works in two stages. Options are first turned into a configuration and records, and checked,
// with nothing written yet. Then the directory gets board.conf, the flash, the root files, the
// partition images and the environment copies, in that order. A failure in the second stage
// returns -1 and leaves what was already created, so the next attempt needs an empty directory
// again.
int create_board(const std::string& dir, const BoardOptions& options) {
  BoardConfig config;
  config.page_size = options.page_size;
  config.oob_size = options.oob_size;
  config.block_size = options.block_size;
  config.bank = options.bank;
  config.env_nor = options.env_nor;
  config.eeprom_present = !options.no_eeprom;
  config.eeprom = options.eeprom.empty() ? kDefaultEepromCode : options.eeprom;
  config.phy_id = options.phy_id;
  if (options.partitions.empty()) {
    config.partitions = default_partitions();
  } else {
    for (const auto& p : options.partitions) {
      Partition part;
      part.name = p.first;
      part.size = p.second;
      config.partitions.push_back(part);
    }
  }
  // Partitions taken from the options have only a name and a size up to here. The layout must come
  // before the checks and before the code below uses their offsets.
  layout_partitions(&config);

  std::string problem;
  if (config.partitions.empty()) return fail("no partition");
  if (check_config(config, &problem) != 0) return fail(problem);
  for (const Partition& part : config.partitions) {
    // Only environment partitions that exist are measured; a board may lack either, and the loop
    // that writes the copies then skips it.
    if ((part.name == "env1" || part.name == "env2") && part.size < kEnvRangeSize) {
      return fail("environment partition " + part.name + " (" + std::to_string(part.size) +
                  " bytes) is smaller than the environment's range of 524288 bytes (512 KiB)");
    }
  }
  for (uint32_t b : options.bad_blocks) {
    if (check_bad_block(config, b, &problem) != 0) return fail(problem);
    // A block listed twice in the options is stored once.
    if (!config.block_is_bad(b)) config.bad_blocks.push_back(b);
  }

  // Each element is a complete environment entry, "NAME=" followed by the record text, and is
  // appended to the environment below. It stays empty with no_records; otherwise the given records
  // replace the default rows altogether instead of adding to them.
  std::vector<std::string> records;
  if (!options.no_records) {
    if (options.records.empty()) {
      struct Row {
        const char* name;
        Release release;
        uint32_t size;
      } rows[] = {{"uboot", kCurrent, kBootLoaderSize}, {"ker1", kCurrent, kKernelImageSize},
                  {"ker2", kOlder, kKernelImageSize},   {"fs1", kCurrent, kRootImageSize},
                  {"fs2", kOlder, kRootImageSize},      {"ai", kCurrent, kAiSize}};
      for (const auto& row : rows) {
        uint32_t version = 0, date = 0;
        parse_version(row.release.version, &version);
        parse_date(row.release.date, &date);
        records.push_back(std::string(row.name) + "=" +
                          record_text(row.name, version, row.size, date));
      }
    } else {
      for (const auto& given : options.records) {
        std::string name, value;
        if (parse_record(given, &name, &value) != 0)
          return fail("record must be NAME=VERSION,SIZE,YYYY/M/D: " + given);
        name += "=";
        name += value;
        records.push_back(name);
      }
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir + ": " + ec.message());
  // An existing directory is fine as long as it is empty, so a board already there is not
  // overwritten. If its contents cannot be read, is_empty() returns false and the same message
  // appears.
  if (!std::filesystem::is_empty(dir, ec) || ec) return fail(dir + " is not an empty directory");
  std::string error;
  if (save_config(dir, config) != 0) return fail("cannot write " + dir + "/board.conf");
  if (Flash::create(dir, config, &error) != 0) return fail(error);
  if (make_root(dir, config, options) != 0) return -1;

  Flash flash;
  if (flash.open(dir, config, false, &error) != 0) return fail(error);
  // Both banks hold bootable images: bank 1 the current release, bank 2 an
  // older one.
  struct Content {
    const char* partition;
    std::string name;
    uint32_t size;
    uint8_t type;
  } contents[] = {
      {"uboot", std::string("boot loader ") + kCurrent.version, kBootLoaderSize, 0x05},
      {"ker1", std::string("kernel ") + kCurrent.version, kKernelImageSize, kLegacyTypeKernel},
      {"ker2", std::string("kernel ") + kOlder.version, kKernelImageSize, kLegacyTypeKernel},
      {"fs1", std::string("rootfs ") + kCurrent.version, kRootImageSize, kLegacyTypeFilesystem},
      {"fs2", std::string("rootfs ") + kOlder.version, kRootImageSize, kLegacyTypeFilesystem},
      {"ai", std::string("ai models ") + kCurrent.version, kAiSize, kLegacyTypeFilesystem}};
  for (const auto& c : contents) {
    int index = config.partition_index(c.partition);
    // With a custom partition list some of these names may be missing; their images are left out.
    if (index < 0) continue;
    const Partition& part = config.partitions[index];
    // A 64 KiB ai partition gets a 65536-byte image instead of 131072. An image that fills its
    // partition leaves no spare block, so a single bad block there makes program_partition() fail.
    uint32_t size = c.size < part.size ? c.size : part.size;
    std::vector<unsigned char> image = make_legacy_image(c.name, size, c.type);
    if (program_partition(flash, part, image.data(), image.size()) != 0)
      return fail("partition " + part.name + " has too few good blocks for its image");
  }

  std::vector<std::string> entries = {"bootargs=" + default_bootargs(config.bank),
                                      "bootcmd=" + default_bootcmd(config.bank),
                                      "bootdelay=1",
                                      "baudrate=115200",
                                      "ethaddr=02:00:00:12:34:56",
                                      "ipaddr=192.168.1.10",
                                      "serverip=192.168.1.2",
                                      "netmask=255.255.255.0"};
  if (!options.chipinfo.empty()) entries.push_back("chipinfo=" + options.chipinfo);
  // Tests whether a limit was given, not its value, so a limit of 0 is still written as
  // bootlimit=0.
  if (options.bootlimit) entries.push_back("bootlimit=" + std::to_string(*options.bootlimit));
  entries.insert(entries.end(), records.begin(), records.end());
  // NAND: incremental counters, env1 one ahead (as after a set by the tool);
  // NOR: env1 active, env2 obsolete.
  const char* env_names[2] = {"env1", "env2"};
  const uint8_t flags[2] = {static_cast<uint8_t>(config.env_nor ? 1 : 2),
                            static_cast<uint8_t>(config.env_nor ? 0 : 1)};
  for (int i = 0; i < 2; i++) {
    int index = config.partition_index(env_names[i]);
    if (index < 0) continue;
    const Partition& part = config.partitions[index];
    // Into the good blocks of the copy's range, as the boot loader saves it;
    // a range with too few good blocks holds no copy.
    std::vector<uint64_t> blocks;
    if (!env_copy_blocks(flash, part, &blocks)) continue;
    // Both copies hold the same entries and differ only in the flag byte. An empty result means
    // that the entries, records included, are too long for a copy.
    std::vector<unsigned char> copy = env_copy_image(entries, flags[i]);
    if (copy.empty()) return fail("the environment does not fit");
    size_t done = 0;
    for (uint64_t block : blocks) {
      // The copy is cut into block-sized pieces, one for each listed block: with 128 KiB blocks,
      // bytes from 131072 on go to the second block in the list, wherever that lies. Bad blocks
      // need no check here, as the list names only good ones.
      const size_t n =
          copy.size() - done < config.block_size ? copy.size() - done : config.block_size;
      if (flash.program_pages(block, copy.data() + done, n, !part.nor) != 0)
        return fail("cannot write the environment copy on " + part.name);
      done += n;
    }
  }
  return 0;
}

}  // namespace sim
