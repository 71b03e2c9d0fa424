// Partition version records kept in the environment, the MTD device map and
// the running bank.
#ifndef PARTS_PARTS_H_
#define PARTS_PARTS_H_

#include <stddef.h>
#include <stdint.h>

constexpr int kPartitionCount = 11;
extern const char* const partition_names[kPartitionCount];

// Indices into partition_names.
constexpr int kPartUboot = 0;
constexpr int kPartEnv1 = 1;
constexpr int kPartEnv2 = 2;
constexpr int kPartKer1 = 3;
constexpr int kPartKer2 = 4;
constexpr int kPartFs1 = 5;
constexpr int kPartFs2 = 6;
constexpr int kPartCfg = 7;
constexpr int kPartOem = 8;
constexpr int kPartRsd = 9;
constexpr int kPartAi = 10;

struct PartitionRecord {
  char name[32];
  uint32_t size;
  uint32_t version;
  uint32_t date;
};
static_assert(sizeof(PartitionRecord) == 44, "PartitionRecord is 44 bytes");

constexpr int kBootTextSize = 512;
// Room for the record text ("name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ").
constexpr int kRecordTextSize = 128;

struct PartitionTable {
  PartitionRecord records[kPartitionCount];
  char bootargs[kBootTextSize];
  char bootcmd[kBootTextSize];
  // Set by flprog_get_part_table when the stored variable is longer than
  // kBootTextSize - 1 characters. The text field then holds only its first
  // 511 characters (enough for the displays), and nothing stores the table's
  // boot texts back: storing them would cut the variable.
  uint8_t bootargs_too_long;
  uint8_t bootcmd_too_long;
};
static_assert(sizeof(PartitionTable) == 11 * 44 + 2 * 512 + 4, "PartitionTable layout");

// Index of a partition name (exact comparison), or -1.
int partition_index(const char* name);

// Loads every record and both boot texts; always 0.
int flprog_get_part_table(PartitionTable* table);
// Parses one record text into a record that the caller zero-filled.
void parse_part_info(const char* text, PartitionRecord* record);
// Formats the text stored for a record under `name`; snprintf's result.
int format_part_info(char* out, size_t length, const char* name, const PartitionRecord* record);
// Stores one record. A record with an empty name is stored under
// partition_names[index]; with no index (-1) it is refused (-1).
int set_fw_info(const PartitionRecord* record, int index = -1);
// Stores bootargs and bootcmd (the non-empty ones) in one environment write.
// Refuses (-1, nothing stored) when either was too long when loaded.
int set_boot_args(const PartitionTable* table);

// What is left undone when a boot text does not fit its field.
constexpr const char* kBootSettingsUnchanged = "boot settings left unchanged";
// Reports on stderr that the boot variable `variable` is longer than
// kBootTextSize - 1 characters, followed by `outcome`.
void report_long_boot_text(const char* variable, const char* outcome);
// When the table's bootargs or bootcmd was too long when loaded, reports the
// first of them with `outcome` and returns true.
bool report_long_boot_texts(const PartitionTable& table, const char* outcome);

struct MtdDeviceEntry {
  char device_path[32];
  char partition_name[32];
};

struct MtdDeviceMap {
  MtdDeviceEntry entries[kPartitionCount];
};

// Builds the map from one read of /proc/mtd: each partition takes the first
// line on an "mtdN" device whose quoted name is exactly its own (an unlisted
// one keeps "/dev/"). 0, or -1 when the list cannot be read.
int get_mtd_info(MtdDeviceMap* map);
// 1 or 2 from "ubi.mtd=fs1"/"ubi.mtd=fs2" in /proc/cmdline, else -1.
int get_running_bank();

#endif  // PARTS_PARTS_H_
