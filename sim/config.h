// The board's description as stored in DIR/board.conf and DIR/badblocks,
// read by every run and written by "boardsim create" and "boardsim fault".
#ifndef SIM_CONFIG_H_
#define SIM_CONFIG_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

struct Partition {
  std::string name;
  uint64_t offset = 0;  // in the chip (nand.bin), set from the order
  uint32_t size = 0;    // bytes
  bool nor = false;     // served with NOR semantics
};

// A fault armed in board.conf ("fault = KIND=VALUE").
struct Fault {
  std::string kind;   // power-cut-after, fail-erase, fail-command, boot-fails, ...
  std::string value;  // N, WORD, DIR, not-ready, BANK:N, ...
};

struct BoardConfig {
  uint32_t page_size = 2048;
  uint32_t oob_size = 64;
  uint32_t block_size = 128 * 1024;
  int bank = 1;
  bool env_nor = false;
  bool eeprom_present = true;
  std::string eeprom;  // the EEPROM's first bytes (the product code)
  uint32_t phy_id = 0;
  bool pending_reboot = false;
  std::vector<Partition> partitions;  // in /proc/mtd order (mtd0, mtd1, ...)
  std::vector<uint32_t> bad_blocks;   // absolute erase-block numbers
  std::vector<Fault> faults;

  uint64_t chip_size() const;
  uint64_t pages() const;
  bool block_is_bad(uint64_t block) const;
  // The value of an armed fault, or nullptr.
  const std::string* fault(const std::string& kind) const;
  // Index of a partition by name, or -1.
  int partition_index(const std::string& name) const;
};

// The default partition table (names and sizes).
std::vector<Partition> default_partitions();
// Sets offsets from the order and NOR flags from env_nor.
void layout_partitions(BoardConfig* config);

// The most pages a simulated chip may have.
constexpr uint64_t kMaxPages = 0xFFFFFFFFull;

// The rules every board follows, when made and whenever loaded: geometry,
// bank, EEPROM code, partition sizes and names, and the chip's page count
// (the partitions laid out). 0, or -1 with `error` set.
int check_config(const BoardConfig& config, std::string* error);
// Whether erase block `block` may be marked bad: within the chip and not in
// a NOR partition. 0, or -1 with `error` set.
int check_bad_block(const BoardConfig& config, uint64_t block, std::string* error);

// Loads DIR/board.conf and DIR/badblocks, held to check_config and
// check_bad_block; 0, or -1 with `error` set.
int load_config(const std::string& dir, BoardConfig* config, std::string* error);
// Writes DIR/board.conf (atomically, through a temporary file) and
// DIR/badblocks; 0 or -1.
int save_config(const std::string& dir, const BoardConfig& config);

// Parses "KIND=VALUE" as a fault; 0, or -1 with `error` set.
int parse_fault(const std::string& text, Fault* fault, std::string* error);
// The kinds of fault parse_fault takes.
extern const char* const kFaultKinds[];
extern const size_t kFaultKindCount;

// The bank and the boots left of a "boot-fails=BANK:COUNT" fault; false when
// `fault` is not one (or is malformed).
bool boot_fails(const Fault& fault, int* bank, uint32_t* count);
// Whether arming `b` replaces `a`: the same kind, and for boot-fails the same
// bank (each bank has its own count).
bool same_fault_slot(const Fault& a, const Fault& b);

// A "rewrite-image=N:FILE[:inplace|trunc]" fault: after N mutations of the
// chip, the bytes of the board file FILE are written over the image the run
// holds open, from its first byte (trunc: the image is emptied first).
struct ImageRewrite {
  uint32_t after = 0;
  std::string file;
  bool truncate = false;
};
bool image_rewrite(const Fault& fault, ImageRewrite* out);

}  // namespace sim

#endif  // SIM_CONFIG_H_
