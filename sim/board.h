// Creating, inspecting and booting simulated boards (used by boardsim and by
// the tests). The board directory format is described in README.md, "The
// board directory".
#ifndef SIM_BOARD_H_
#define SIM_BOARD_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/flash.h"

namespace sim {

// Mirrors the options of "boardsim create".
struct BoardOptions {
  uint32_t page_size = 2048;
  uint32_t oob_size = 64;
  uint32_t block_size = 128 * 1024;
  int bank = 1;                      // running bank, 1 or 2
  std::vector<uint32_t> bad_blocks;  // absolute erase-block numbers
  bool env_nor = false;              // mtd1/mtd2 as NOR devices
  std::string chipinfo;              // stored as "chipinfo" when not empty
  std::string eeprom;                // the EEPROM's 32 bytes (default code when empty)
  bool no_eeprom = false;            // no /dev/i2c-2
  uint32_t phy_id = 0x001C;          // what the PHY register read (phy 3, reg 2) returns
  std::string sensor;                // /tmp/sensor_type holds NAME and a newline ("" = no file)
  std::vector<std::string> ai_libs;  // files created under /opt/app/libs
  // NAME=VERSION,SIZE,YYYY/M/D records; empty means the default records.
  std::vector<std::string> records;
  bool no_records = false;  // leave every record out
  // The partition table, NAME and size in bytes, in mtd order; empty means
  // the default table (uboot, env1, env2, ker1, ker2, fs1, fs2, cfg, oem,
  // rsd, ai; 128 MiB).
  std::vector<std::pair<std::string, uint32_t>> partitions;
  bool no_dev_mem = false;  // no /dev/mem (the PHY cannot be read)
  // Stored as "bootlimit" (decimal) when set.
  std::optional<uint32_t> bootlimit;
  // Host files NAME.pub copied into /etc/update/keys as they are: the
  // board then takes only images signed by one of the keys.
  std::vector<std::string> keys;
};

// The default board's texts.
extern const char kDefaultEepromCode[];  // 32 characters
std::string default_bootargs(int bank);  // "mem=256M ... ubi.mtd=fsN ..."
std::string default_bootcmd(int bank);   // "nand read 0x82000000 kerN 0x400000; bootm 0x82000000"
// The boot loader's default environment's bootcmd (a network boot).
extern const char kDefaultEnvBootcmd[];

// Creates a board directory (which may exist, empty); 0, or -1 after
// printing why on standard error.
int create_board(const std::string& dir, const BoardOptions& options);

// The environment as the boot loader takes it at power-on: both copies read
// from env1 and env2 (offset 0, 0x40000 bytes), the valid one chosen by CRC
// and flag byte (NAND: incremental counters; NOR: active/obsolete flags), the
// default environment when neither is valid. Independent of the tool's own
// environment code: it is the oracle the tool's writes are judged by.
struct EnvCopyView {
  bool readable = false;  // false: the partition is missing or holds a bad block
  bool crc_valid = false;
  uint8_t flag = 0;
  uint32_t stored_crc = 0;
};
struct BootEnvironment {
  EnvCopyView copies[2];
  bool nor = false;  // the copies are on NOR (boolean flags)
  int chosen = -1;   // 0 (env1), 1 (env2), -1 default environment
  std::vector<std::pair<std::string, std::string>> variables;  // in stored order
  // The value of a variable, or nullptr.
  const std::string* get(const std::string& name) const;
};
int read_boot_environment(const std::string& dir, BootEnvironment* env, std::string* error);

// What the boot loader does at power-on (see "boardsim boot"). Returns 0 and
// sets `output` to "booted bank N: kernel kerN \"NAME\", rootfs fsM \"NAME\""
// after writing bootargs to root/proc/cmdline, making fsM's bank the running
// bank, clearing a pending reboot and restoring the mount table; returns 1
// with `output` "boot failed: REASON" otherwise.
// Boot counting comes first: with a non-zero `upgrade_available` the
// incremented `bootcount` is saved (into the copy that is not current, flag
// advanced), and a count past a non-zero `bootlimit` runs `altbootcmd`
// instead of `bootcmd`. What the boot loader says about it on its console
// (the saves, the fallback), one line each, is appended to `console`.
int boot_board(const std::string& dir, std::string* output, std::string* console = nullptr);

// Arms faults ("power-cut-after=N" ...) in board.conf for the next runs (a
// fault of a kind already armed is replaced; boot-fails per bank);
// clear_faults disarms them all. 0, or -1 after printing why. Counts (N)
// start again at every run: every process that opens the board, and every
// make_board_platform. A power cut disarms itself when it fires (the board
// has lost power once). The exception is boot-fails=B:N: each boot of bank B
// that it fails takes one from the N stored in board.conf, so it counts down
// across boots, and it disarms itself at 0.
int arm_faults(const std::string& dir, const std::vector<std::string>& specs);
int clear_faults(const std::string& dir);

// The figures of the last run on the board (DIR/last-run); 0 or -1.
int last_run_figures(const std::string& dir, Figures* figures);

// The text of "boardsim show" / "boardsim env".
int show_board(const std::string& dir, std::string* output);
int list_environment(const std::string& dir, std::string* output);
// Sets ("NAME=VALUE") or, with `unset`, deletes ("NAME") variables of the
// copy the boot loader takes, and saves them in one write as the boot
// loader saves (into the other copy). 0, or -1 after a message on stderr.
int change_environment(const std::string& dir, const std::vector<std::string>& changes, bool unset);

// Copies host file `file` to `board_path` on the board in `dir` (see
// "boardsim put"): a relative board path starts at the board's working
// directory, a directory of the board takes the file under its own name,
// and the board's devices are refused. 0, or -1 with `error` set.
int put_file(const std::string& dir, const std::string& file, const std::string& board_path,
             std::string* error);

// Writes a bootable release image of `size` bytes named `name` (see
// "boardsim payload"); 0, or -1 after printing why.
int write_payload(const std::string& path, const std::string& name, uint64_t size);

}  // namespace sim

#endif  // SIM_BOARD_H_
