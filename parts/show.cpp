// The two displays of the recorded partition versions (-v and --show).
#include <stdio.h>
#include <string.h>

#include "common/packed.h"
#include "env/env.h"
#include "parts/commands.h"
#include "parts/parts.h"
#include "platform/platform.h"

namespace {

enum SizeLine { kSizeInK, kSizeInHexAndK };

void print_heading(const PartitionTable& table, const PartitionRecord& record) {
  const char* name = record.name;
  if (strstr(table.bootargs, name) != nullptr || strstr(table.bootcmd, name) != nullptr) {
    printf("%s:(current)\n", name);
  } else if (strstr(table.bootargs, "nfs") != nullptr && strstr(name, "fs") != nullptr) {
    printf("%s:(nfs)\n", name);
  } else {
    printf("%s:\n", name);
  }
}

void print_record(const PartitionTable& table, const PartitionRecord& record, SizeLine size_line) {
  print_heading(table, record);
  char text[kVersionTextSize];
  format_version(text, sizeof(text), record.version);
  printf("\tversion = %s\n", text);
  int kib = static_cast<int>(record.size >> 10);
  if (size_line == kSizeInK) {
    printf("\tsize    = %d K\n", kib);
  } else {
    printf("\tsize    = 0x%08X (%d K)\n", static_cast<unsigned>(record.size), kib);
  }
  char date[kDateTextSize];
  format_date(date, sizeof(date), record.date);
  printf("\tdate    = %s\n", date);
}

}  // namespace

void show_version_info() {
  printf("Quendal update version: %s\n", kToolVersion);
  PartitionTable table;
  flprog_get_part_table(&table);
  for (const PartitionRecord& record : table.records) {
    if (record.version != 0) print_record(table, record, kSizeInK);
  }
}

void show_part_info() {
  printf("Quendal update version: %s \n", kShowVersion);
  PartitionTable table;
  if (flprog_get_part_table(&table) < 0) {
    fflush(stdout);
    fprintf(stderr, "flprog_get_part_table faild!\n");
  }
  for (const PartitionRecord& record : table.records) {
    if (record.size != 0) print_record(table, record, kSizeInHexAndK);
  }
}

int show_uboot_info() {
  show_part_info();
  printf("\nMore details:\n\n");
  printf("Mtd information: \n");
  // The command writes to the same standard output.
  fflush(stdout);
  platform::current().run_command("cat /proc/mtd ");
  int result = hs_printenv();
  if (result < 0) {
    fflush(stdout);
    fprintf(stderr, "hs_printenv faild!\n");
    return result;
  }
  return 0;
}
