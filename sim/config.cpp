/*
 * Turns a board's description into text files and back, and holds the rules a board must meet.
 * Loading reads board.conf line by line, lays the partitions out, checks the result as a whole,
 * and only then reads the bad-block list, because a block number means nothing before geometry and
 * offsets are known. Faults are checked while parsing by the same decoders that later take their
 * values apart, so what loads can also be decoded. Saving writes the same keys back and does no
 * checking of its own.
 */
#include "sim/config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sim/text.h"

namespace sim {

// The sum is kept in 64 bits because the partition sizes are 32-bit and may add up to 4 GiB or
// more. The default table gives 128 MiB, which is 1024 blocks of 128 KiB or 65536 pages of 2048
// bytes.
uint64_t BoardConfig::chip_size() const {
  uint64_t total = 0;
  for (const auto& p : partitions) total += p.size;
  return total;
}

// A zero page size gives no pages instead of a division by zero.
uint64_t BoardConfig::pages() const { return page_size == 0 ? 0 : chip_size() / page_size; }

bool BoardConfig::block_is_bad(uint64_t block) const {
  for (uint32_t b : bad_blocks)
    if (b == block) return true;
  return false;
}

// The first fault of the kind wins, so with boot-fails armed for both banks only one is returned.
// The pointer goes into `faults` and lasts only until that vector changes.
const std::string* BoardConfig::fault(const std::string& kind) const {
  for (const auto& f : faults)
    if (f.kind == kind) return &f.value;
  return nullptr;
}

int BoardConfig::partition_index(const std::string& name) const {
  for (size_t i = 0; i < partitions.size(); i++)
    if (partitions[i].name == name) return static_cast<int>(i);
  return -1;
}

std::vector<Partition> default_partitions() {
  const uint32_t kib = 1024, mib = 1024 * 1024;
  const struct {
    const char* name;
    uint32_t size;
  } table[] = {{"uboot", 1 * mib}, {"env1", 512 * kib}, {"env2", 512 * kib}, {"ker1", 4 * mib},
               {"ker2", 4 * mib},  {"fs1", 40 * mib},   {"fs2", 40 * mib},   {"cfg", 4 * mib},
               {"oem", 2 * mib},   {"rsd", 2 * mib},    {"ai", 30 * mib}};
  std::vector<Partition> out;
  for (const auto& row : table) {
    Partition p;
    p.name = row.name;
    p.size = row.size;
    out.push_back(p);
  }
  return out;
}

// Offsets are a running sum, so this has to run after the last partition is added and after
// env_nor is known. With the default table env1 starts at 1 MiB, env2 at 1.5 MiB and ker1 at 2
// MiB.
void layout_partitions(BoardConfig* config) {
  uint64_t offset = 0;
  for (auto& p : config->partitions) {
    p.offset = offset;
    offset += p.size;
    p.nor = config->env_nor && (p.name == "env1" || p.name == "env2");
  }
}

namespace {

// Base 0 takes decimal, 0x hexadecimal and, after a leading 0, octal: "010" is 8. The minus sign
// is refused explicitly because strtoull would accept it and wrap the value. `*out` is written
// only on success.
bool parse_u32(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

const char* const kFaultKinds[] = {"power-cut-after", "fail-erase",   "fail-program", "fail-read",
                                   "flip-read",       "fail-command", "stuck-mount",  "mdio",
                                   "eeprom",          "boot-fails",   "rewrite-image"};
const size_t kFaultKindCount = sizeof(kFaultKinds) / sizeof(kFaultKinds[0]);

// Splits at the first '=', so a value may itself contain one. `fault` is filled before it is
// checked and must not be used after -1. Kinds without a branch below, such as fail-command, take
// whatever value is not empty.
int parse_fault(const std::string& text, Fault* fault, std::string* error) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 >= text.size()) {
    *error = "fault must be KIND=VALUE: " + text;
    return -1;
  }
  fault->kind = text.substr(0, eq);
  fault->value = text.substr(eq + 1);
  bool known = false;
  for (const char* k : kFaultKinds)
    if (fault->kind == k) known = true;
  if (!known) {
    *error = "unknown fault: " + fault->kind;
    return -1;
  }
  const std::string& k = fault->kind;
  if (k == "power-cut-after" || k == "fail-erase" || k == "fail-program" || k == "fail-read" ||
      k == "flip-read") {
    uint32_t n;
    // A cut after 0 mutations is meaningful: it tears the very first one. For the other counts 0
    // means "not armed" once the chip is opened, so it is refused here.
    bool zero_allowed = (k == "power-cut-after");
    if (!parse_u32(fault->value, &n) || (!zero_allowed && n == 0)) {
      *error = "fault " + k + " needs a count" + (zero_allowed ? "" : " of 1 or more");
      return -1;
    }
  } else if (k == "mdio") {
    if (fault->value != "not-ready" && fault->value != "no-finish") {
      *error = "mdio fault is not-ready or no-finish";
      return -1;
    }
  } else if (k == "rewrite-image") {
    // The decoded result is thrown away; only its success matters here.
    ImageRewrite rewrite;
    if (!image_rewrite(*fault, &rewrite)) {
      *error =
          "rewrite-image fault is N:FILE[:inplace|trunc], a count of mutations and an absolute "
          "system path";
      return -1;
    }
  } else if (k == "eeprom") {
    if (fault->value != "absent" && fault->value != "read-error") {
      *error = "eeprom fault is absent or read-error";
      return -1;
    }
  } else if (k == "boot-fails") {
    int bank;
    uint32_t count;
    if (!boot_fails(*fault, &bank, &count)) {
      *error = "boot-fails fault is BANK:COUNT, bank 1 or 2 and a count of 1 or more";
      return -1;
    }
  }
  return 0;
}

// "1:3" is bank 1 with 3 boots left. Three characters is the shortest valid form, and testing the
// size first keeps v[0] and v[1] in range. `*bank` is set only on success, but `*count` may
// already hold a refused 0.
bool boot_fails(const Fault& fault, int* bank, uint32_t* count) {
  const std::string& v = fault.value;
  if (fault.kind != "boot-fails" || v.size() < 3 || (v[0] != '1' && v[0] != '2') || v[1] != ':')
    return false;
  if (!parse_u32(v.substr(2), count) || *count == 0) return false;
  *bank = v[0] - '0';
  return true;
}

bool image_rewrite(const Fault& fault, ImageRewrite* out) {
  if (fault.kind != "rewrite-image") return false;
  const std::string& v = fault.value;
  const size_t colon = v.find(':');
  if (colon == std::string::npos || !parse_u32(v.substr(0, colon), &out->after)) return false;
  std::string file = v.substr(colon + 1);
  out->truncate = false;
  // The count ends at the first colon and the mode starts at the last one. "5:/a/b:trunc" gives 5,
  // "/a/b" and truncation. A path with a colon of its own needs an explicit mode: "5:/a:b" is
  // refused because "b" is no mode, while "5:/a:b:inplace" names "/a:b".
  const size_t mode = file.rfind(':');
  if (mode != std::string::npos) {
    const std::string how = file.substr(mode + 1);
    if (how != "inplace" && how != "trunc") return false;
    out->truncate = how == "trunc";
    file.erase(mode);
  }
  if (file.empty() || file[0] != '/') return false;
  out->file = file;
  return true;
}

// The bank decides only when both values decode; two boot-fails faults of which one is malformed
// share a slot by kind alone.
bool same_fault_slot(const Fault& a, const Fault& b) {
  if (a.kind != b.kind) return false;
  int bank_a, bank_b;
  uint32_t count;
  if (boot_fails(a, &bank_a, &count) && boot_fails(b, &bank_b, &count)) return bank_a == bank_b;
  return true;
}

// `*config` is reset once the file opens and filled as lines are read, so after a later failure it
// holds a partial board.
int load_config(const std::string& dir, BoardConfig* config, std::string* error) {
  std::ifstream in(dir + "/board.conf");
  if (!in) {
    *error = "cannot read " + dir + "/board.conf: " + strerror(errno);
    return -1;
  }
  *config = BoardConfig();
  // The struct's default is a present EEPROM; a file without an eeprom key means there is none.
  config->eeprom_present = false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    number++;
    // Cutting at '#' also drops the "# mtdN" notes that save_config puts after each partition.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    // Only the first '=' separates key from value: "fault = fail-erase=3" leaves "fail-erase=3"
    // for parse_fault.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "board.conf line " + std::to_string(number) + ": expected key = value";
      return -1;
    }
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    bool ok = true;
    if (key == "page_size") {
      ok = parse_u32(value, &config->page_size);
    } else if (key == "oob_size") {
      ok = parse_u32(value, &config->oob_size);
    } else if (key == "block_size") {
      ok = parse_u32(value, &config->block_size);
    } else if (key == "bank") {
      uint32_t b;
      ok = parse_u32(value, &b) && (b == 1 || b == 2);
      config->bank = static_cast<int>(b);
    } else if (key == "env_flash") {
      ok = value == "nand" || value == "nor";
      config->env_nor = value == "nor";
    } else if (key == "eeprom") {
      config->eeprom_present = value != "none";
      config->eeprom = value == "none" ? "" : value;
    } else if (key == "phy_id") {
      ok = parse_u32(value, &config->phy_id);
    } else if (key == "pending_reboot") {
      config->pending_reboot = value == "1";
    } else if (key == "partition") {
      std::istringstream fields(value);
      Partition p;
      std::string size;
      fields >> p.name >> size;
      ok = !p.name.empty() && parse_u32(size, &p.size) && p.size > 0;
      config->partitions.push_back(p);
    } else if (key == "fault") {
      Fault f;
      if (parse_fault(value, &f, error) != 0) {
        *error = "board.conf line " + std::to_string(number) + ": " + *error;
        return -1;
      }
      config->faults.push_back(f);
    }  // other keys are descriptive only
    if (!ok) {
      *error = "board.conf line " + std::to_string(number) + ": bad value for " + key;
      return -1;
    }
  }
  if (config->partitions.empty()) {
    *error = "board.conf: no partition";
    return -1;
  }
  // The keys may come in any order, so env_nor is final only after the loop. The layout must
  // precede check_bad_block, which reads the offsets and NOR flags.
  layout_partitions(config);
  if (check_config(*config, error) != 0) {
    *error = "board.conf: " + *error;
    return -1;
  }
  // check_config has passed, so the block size is not zero and can divide.
  const uint32_t bs = config->block_size;

  // A missing badblocks file gives no lines and so means no bad blocks.
  std::ifstream bad(dir + "/badblocks");
  uint64_t blocks = config->chip_size() / bs;
  while (std::getline(bad, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    uint32_t b;
    if (!parse_u32(line, &b) || b >= blocks) {
      *error = "badblocks: bad block number " + line;
      return -1;
    }
    if (check_bad_block(*config, b, error) != 0) {
      *error = "badblocks: " + *error;
      return -1;
    }
    config->bad_blocks.push_back(b);
  }
  return 0;
}

int check_config(const BoardConfig& config, std::string* error) {
  const uint32_t ps = config.page_size, bs = config.block_size;
  // A power of two has a single bit set, so 2048 & 2047 is 0, while 3000 & 2999 is not. The size
  // test comes first and rules out 0, which would pass the bit test.
  if (ps < 256 || (ps & (ps - 1)) != 0) {
    *error = "page size must be a power of two >= 256";
    return -1;
  }
  if (bs < ps || bs % ps != 0 || (bs & (bs - 1)) != 0) {
    *error = "block size must be a power of two and a multiple of the page size";
    return -1;
  }
  if (config.bank != 1 && config.bank != 2) {
    *error = "bank must be 1 or 2";
    return -1;
  }
  // The code must survive the trip through board.conf, where '#' starts a comment.
  if (config.eeprom.size() > 255 || config.eeprom.find_first_of(" \t#") != std::string::npos) {
    *error = "the EEPROM code is one word (no '#') of at most 255 characters";
    return -1;
  }
  // Sizes in whole blocks put every partition's offset on a block boundary as well, which the
  // block arithmetic of check_bad_block relies on.
  for (const auto& p : config.partitions) {
    if (p.size == 0 || p.size % bs != 0) {
      *error = "partition " + p.name + " is not a whole number of erase blocks";
      return -1;
    }
    if (p.name.empty() || p.name.size() > 31 ||
        p.name.find_first_of(" \t\"#=") != std::string::npos) {
      *error = "bad partition name \"" + p.name + "\"";
      return -1;
    }
  }
  // The chip is mapped page by page (one byte each in nand.map) and its
  // blocks are numbered in 32 bits.
  if (config.pages() > kMaxPages) {
    *error = "the chip has more than " + std::to_string(kMaxPages) + " pages";
    return -1;
  }
  return 0;
}

// Needs a nonzero block size and partitions already laid out. With 128 KiB blocks and the default
// table, env1 covers blocks 8 to 11 and env2 blocks 12 to 15, which are refused when the
// environment is NOR.
int check_bad_block(const BoardConfig& config, uint64_t block, std::string* error) {
  const uint32_t bs = config.block_size;
  if (block >= config.chip_size() / bs) {
    *error = "bad block " + std::to_string(block) + " is past the chip's end";
    return -1;
  }
  for (const auto& p : config.partitions) {
    if (p.nor && block >= p.offset / bs && block < (p.offset + p.size) / bs) {
      *error = "NOR partition " + p.name + " cannot hold a bad block";
      return -1;
    }
  }
  return 0;
}

// board.conf is replaced by a rename, so a reader finds either the old file or the whole new one.
// badblocks is written afterwards and directly, so -1 can also come when board.conf has already
// been replaced.
int save_config(const std::string& dir, const BoardConfig& config) {
  std::ostringstream out;
  out << "# Simulated board, read by every run on it (see README.md, \"The board directory\").\n"
      << "page_size = " << config.page_size << "\n"
      << "oob_size = " << config.oob_size << "\n"
      << "block_size = " << config.block_size << "\n"
      << "bank = " << config.bank << "\n"
      << "env_flash = " << (config.env_nor ? "nor" : "nand") << "\n"
      << "eeprom = " << (config.eeprom_present ? config.eeprom : std::string("none")) << "\n";
  char phy[16];
  snprintf(phy, sizeof(phy), "0x%04x", config.phy_id);
  out << "phy_id = " << phy << "\n"
      << "pending_reboot = " << (config.pending_reboot ? 1 : 0) << "\n"
      << "# Partitions in /proc/mtd order (mtd0 first): name and size in bytes.\n";
  for (size_t i = 0; i < config.partitions.size(); i++)
    out << "partition = " << config.partitions[i].name << " " << config.partitions[i].size
        << "  # mtd" << i << "\n";
  out << "# Armed faults; counts start again at every run (every process on the board),\n"
      << "# except boot-fails=BANK:COUNT, which counts down across boots.\n";
  for (const auto& f : config.faults) out << "fault = " << f.kind << "=" << f.value << "\n";

  std::string text = out.str();
  std::string temp = dir + "/board.conf.tmp";
  FILE* file = ::fopen(temp.c_str(), "w");
  if (file == nullptr) return -1;
  bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose writes out what stdio still buffers, so its result counts too. It stands first in the
  // && so that the file is closed even after a failed write.
  ok = (fclose(file) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), (dir + "/board.conf").c_str()) != 0) return -1;

  std::ostringstream bad;
  for (uint32_t b : config.bad_blocks) bad << b << "\n";
  std::string bad_text = bad.str();
  file = ::fopen((dir + "/badblocks").c_str(), "w");
  if (file == nullptr) return -1;
  ok = fwrite(bad_text.data(), 1, bad_text.size(), file) == bad_text.size();
  return (fclose(file) == 0 && ok) ? 0 : -1;
}

}  // namespace sim
