// Partition version records kept in the environment, the MTD device map and
// the running bank.
#ifndef PARTS_PARTS_H_
#define PARTS_PARTS_H_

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

struct PartitionTable {
  PartitionRecord records[kPartitionCount];
  char bootargs[kBootTextSize];
  char bootcmd[kBootTextSize];
};

// Index of a partition name (exact comparison), or -1.
int partition_index(const char* name);

int flprog_get_part_table(PartitionTable* table);
void parse_part_info(const char* text, PartitionRecord* record);
// Stores one record. A record with an empty name is stored under
// partition_names[index]; with no index (-1) it is refused.
int set_fw_info(const PartitionRecord* record, int index = -1);
// Stores bootargs and bootcmd (the non-empty ones) in one environment write.
int set_boot_args(const PartitionTable* table);

struct MtdDeviceEntry {
  char device_path[32];
  char partition_name[32];
};

struct MtdDeviceMap {
  MtdDeviceEntry entries[kPartitionCount];
};

int get_mtd_info(MtdDeviceMap* map);
int get_running_bank();

#endif  // PARTS_PARTS_H_
