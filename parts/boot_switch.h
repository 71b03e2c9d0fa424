// What a bank switch stores besides bootargs and bootcmd: the fallback the
// boot loader runs when a new bank does not come up (where it counts boots),
// and the marker an upgrade leaves while it rewrites partitions.
#ifndef PARTS_BOOT_SWITCH_H_
#define PARTS_BOOT_SWITCH_H_

#include <stddef.h>

#include "env/env.h"
#include "parts/parts.h"

// The partitions an upgrade is rewriting, in job order, separated by
// blanks; present from the upgrade's first environment write until the
// partitions are verified.
constexpr const char* kWritingMarker = "upfw_writing";
// True when the marker's text names `partition` exactly.
bool marker_names(const char* marker, const char* partition);
// The upgrade's first write: the marker with its list, the records named in
// `removed` deleted and, where a switch armed the fallback, the fallback
// disarmed (it would boot the bank being rewritten). 0 or -1.
int store_writing_marker(const char* list, const char* const* removed, int removed_count);
// Stores a record (as set_fw_info does) and, in the same write, the
// marker's new list, or deletes the marker when `list` is empty. 0 or -1.
int set_fw_info_marked(const PartitionRecord* record, int index, const char* list);

// The boot loader's count of boots: on when the environment holds a
// non-zero "bootlimit". "upgrade_available" makes it count, "bootcount"
// holds the count and "altbootcmd" runs once the count exceeds the limit.
constexpr const char* kBootLimit = "bootlimit";
constexpr const char* kUpgradeAvailable = "upgrade_available";
constexpr const char* kBootCount = "bootcount";
constexpr const char* kAltBootCmd = "altbootcmd";
// Set by the fallback command to the bank that did not come up; removed by
// the next bank switch and by an upgrade's first write.
constexpr const char* kFellBack = "upfw_fellback";
// The longest command the boot loader's shell takes in one line.
constexpr size_t kAltBootCmdMost = 1023;

// A number variable as the boot loader reads it: decimal digits, 0 when
// absent or not a number.
unsigned long env_number(const char* name);
// True when boot counting is on and a switch has armed the fallback.
bool boot_fallback_armed();
// The bank a fallback left (kFellBack): 1 or 2, 0 when none is recorded.
int fell_back_from();

// The fallback command that restores `bootargs` and `bootcmd`, stops the
// count, records `failed_bank` (1 or 2) in kFellBack, saves the environment
// and boots: 0, or -1 with `*why` set when it cannot be written safely (then
// `out` is empty).
int format_altbootcmd(const char* bootargs, const char* bootcmd, int failed_bank, char* out,
                      size_t size, const char** why);

// One bank switch's environment write: bootargs and bootcmd (the non-empty
// ones of the table), a recorded fallback removed, and where boot counting
// is on, the armed fallback, or an earlier switch's fallback disarmed when
// none can be armed. changes[count..room_count) are not stored: what the
// fallback adds when it runs, which the environment must have room for.
struct BootSwitch {
  EnvChange changes[12];
  int count;
  int room_count;
  char altbootcmd[kAltBootCmdMost + 2];
  char failed_bank[2];
  const char* not_armed;  // why counting is on but no fallback is armed
};
// Fills `sw` from the table and the environment as it is now (the previous
// bank's boot texts); -1 when a boot text cannot be stored whole (after the
// message).
int plan_boot_switch(const PartitionTable* table, BootSwitch* sw);
// Bytes the environment needs beyond what it has for `changes`: for each
// name the bytes of its new entry less those its entries take now.
long env_bytes_needed(const EnvChange* changes, int count);
// True when the environment has room for `changes` made in any order and
// any part of them: each variable takes the larger of its entry now and its
// entry to come.
bool env_room_for(const EnvChange* changes, int count);
// 0 when a store can write both environment copies; -1 after one line
// naming the first copy whose range has too few good blocks (or whose
// device cannot be asked), ending with "; nothing written".
int env_copies_writable();
// Stores the switch and `extra` changes in one write. A fallback that
// cannot be armed (or has no room) is left out with one line saying why;
// the switch goes on. 0 or -1.
int store_boot_switch(const PartitionTable* table, const EnvChange* extra, int extra_count);

#endif  // PARTS_BOOT_SWITCH_H_
