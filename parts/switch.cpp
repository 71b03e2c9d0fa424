// Switching the boot bank: bootcmd names the kernel partition, bootargs the
// root file system; both are edited in memory and stored together.
#include <stdio.h>
#include <string.h>

#include "common/bank_digit.h"
#include "env/env.h"
#include "parts/boot_switch.h"
#include "parts/commands.h"
#include "parts/parts.h"
#include "parts/security_floor.h"
#include "platform/platform.h"

namespace {

// Used when bootargs names no root partition (a network root, say).
constexpr char kDefaultBootArgs[128] =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
    "init=/linuxrc";
static_assert(sizeof(kDefaultBootArgs) == 128, "default boot arguments fill 128 bytes");

constexpr uint64_t kRebootPauseUs = 3000000;

// Sets the selector `slot` of `text` (a 512-byte field; nullptr: the text
// has no marker) to `digit`, appending it when the text ends right after the
// marker. 1 done, 0 no marker, -1 no room to append.
int set_bank_digit(char* text, char* slot, char digit) {
  if (slot == nullptr) return 0;
  if (*slot == '\0') {
    if (slot - text + 1 >= kBootTextSize) return -1;
    slot[1] = '\0';
  }
  *slot = digit;
  return 1;
}

// An upgrade stopped part-way leaves its marker naming the partitions it
// had not yet verified: their bank cannot boot, and an unfinished boot
// loader makes every switch unsafe. True (after the message) when the
// switch to `bank` must be refused.
bool bank_being_rewritten(unsigned bank) {
  const char* marker = env_get(kWritingMarker);
  if (marker == nullptr) return false;
  const char* kernel = partition_names[bank == 1 ? kPartKer1 : kPartKer2];
  const char* root = partition_names[bank == 1 ? kPartFs1 : kPartFs2];
  if (!marker_names(marker, "uboot") && !marker_names(marker, kernel) &&
      !marker_names(marker, root)) {
    return false;
  }
  fprintf(stderr, "An interrupted upgrade left %s unfinished; bank %u is not switched to\n", marker,
          bank);
  return true;
}

// A bank the kernel does not list both partitions of cannot be booted. True
// (after the message) when the switch to `bank` must be refused, also when
// /proc/mtd cannot be read.
bool bank_not_listed(unsigned bank) {
  MtdDeviceMap map;
  if (get_mtd_info(&map) != 0) {
    fprintf(stderr, "The partitions cannot be listed; bank %u is not switched to\n", bank);
    return true;
  }
  const int partitions[2] = {bank == 1 ? kPartKer1 : kPartKer2, bank == 1 ? kPartFs1 : kPartFs2};
  for (int index : partitions) {
    if (strcmp(map.entries[index].device_path, "/dev/") != 0) continue;
    fprintf(stderr, "%s is not in /proc/mtd; bank %u is not switched to\n", partition_names[index],
            bank);
    return true;
  }
  return false;
}

// With keys installed, a bank last written with an image below the security
// floor (or with no epoch recorded: 0) would boot a release the floor
// stops. True (after the message) when the switch to `bank` must be
// refused.
bool bank_below_floor(unsigned bank) {
  if (!signatures_enforced()) return false;
  const uint32_t floor = security_floor();
  const uint32_t epoch = bank_epoch(static_cast<int>(bank));
  if (epoch >= floor) return false;
  fprintf(stderr,
          "Bank %u holds security epoch %u, below the floor %u; bank %u is not switched to\n", bank,
          static_cast<unsigned>(epoch), static_cast<unsigned>(floor), bank);
  return true;
}

}  // namespace

int switch_boot_bank(unsigned bank) {
  if (bank != 1 && bank != 2) {
    fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
    return -1;
  }
  if (bank_being_rewritten(bank) || bank_not_listed(bank) || bank_below_floor(bank)) return -1;
  char digit = static_cast<char>('0' + bank);
  PartitionTable table;
  if (flprog_get_part_table(&table) < 0) {
    fprintf(stderr, "get_env_mtd_table faild!\n");
    return -1;
  }
  // A boot text longer than its field cannot be edited and stored whole.
  if (report_long_boot_texts(table, kBootSettingsUnchanged)) return -1;
  int kernel = set_bank_digit(table.bootcmd, kernel_bank_digit(table.bootcmd), digit);
  if (kernel == 0) {
    fprintf(stderr, "Can't find kernel partition!\n");
    return -1;
  }
  if (kernel < 0) {
    report_long_boot_text("bootcmd", kBootSettingsUnchanged);
    return -1;
  }
  int root = set_bank_digit(table.bootargs, root_bank_digit(table.bootargs), digit);
  if (root < 0) {
    report_long_boot_text("bootargs", kBootSettingsUnchanged);
    return -1;
  }
  if (root == 0) {
    memset(table.bootargs, 0, sizeof(table.bootargs));
    memcpy(table.bootargs, kDefaultBootArgs, sizeof(kDefaultBootArgs));
    if (set_bank_digit(table.bootargs, root_bank_digit(table.bootargs), digit) <= 0) {
      fprintf(stderr, "Can't find filesys partition!\n");
      return -1;
    }
  }
  return set_boot_args(&table);
}

int switch_system(unsigned long bank) {
  if (bank != 1 && bank != 2) {
    fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
    return -1;
  }
  int result = switch_boot_bank(static_cast<unsigned>(bank));
  if (result != 0) return result;
  printf("\tFilesys will switch to fs%d after reboot!\n", static_cast<int>(bank));
  fflush(stdout);
  platform::current().sleep_us(kRebootPauseUs);
  return platform::current().run_command("reboot");
}
