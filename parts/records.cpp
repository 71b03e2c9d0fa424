// Partition version records and the two boot texts in the environment.
#include <stdio.h>
#include <string.h>

#include "common/text.h"
#include "env/env.h"
#include "parts/parts.h"

// Converts partition records to and from one line of text each, kept in the environment under the
// partition's name, and loads the two boot texts beside them. Loading clears the table, then
// parses whatever variables exist; storing formats one record and hands it to env_set. A boot text
// cut on loading leaves a flag in the table, which report_long_boot_texts turns into a message.
// The order of the names must match the kPart indices, because table records are reached by them.
const char* const partition_names[kPartitionCount] = {
    "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd", "ai",
};

int partition_index(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kPartitionCount; i++) {
    if (strcmp(partition_names[i], name) == 0) return i;
  }
  return -1;
}

void parse_part_info(const char* text, PartitionRecord* record) {
  if (text == nullptr || record == nullptr) return;
  // The name is bounded to its field; each number to 8 hex digits. Fields
  // after the first mismatch keep what the record held.
  unsigned version = record->version;
  unsigned size = record->size;
  unsigned date = record->date;
  // A tab in the format matches any run of white space, even none, but %31s ends only at white
  // space or after 31 characters.
  int converted = sscanf(text, "name:%31s\tver:0x%8x\tsize:%u\tdate:0x%8x ", record->name, &version,
                         &size, &date);
  // The count follows field order. With "ver:0x123456789" eight digits are taken, the '9' left
  // over does not match "size:", and the count is 2: the version is 0x12345678, size and date
  // stay.
  if (converted >= 2) record->version = version;
  if (converted >= 3) record->size = size;
  if (converted >= 4) record->date = date;
}

int format_part_info(char* out, size_t length, const char* name, const PartitionRecord* record) {
  return snprintf(out, length, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name,
                  static_cast<unsigned>(record->version), static_cast<unsigned>(record->size),
                  static_cast<unsigned>(record->date));
}

namespace {

// Copies one boot variable into its field; returns 1 when it did not fit.
uint8_t load_boot_text(const char* variable, char* field) {
  const char* value = env_get(variable);
  if (value == nullptr) return 0;
  size_t length = copy_text(field, kBootTextSize, value);
  // 511 characters and the terminator fill the field, so 512 is the first length that is cut.
  return length >= static_cast<size_t>(kBootTextSize) ? 1 : 0;
}

}  // namespace

int flprog_get_part_table(PartitionTable* table) {
  // parse_part_info leaves unmatched fields alone, so absent or malformed variables read as zero
  // only because of this.
  memset(table, 0, sizeof(*table));
  for (int i = 0; i < kPartitionCount; i++) {
    const char* value = env_get(partition_names[i]);
    if (value != nullptr) parse_part_info(value, &table->records[i]);
  }
  table->bootargs_too_long = load_boot_text("bootargs", table->bootargs);
  table->bootcmd_too_long = load_boot_text("bootcmd", table->bootcmd);
  return 0;
}

int set_fw_info(const PartitionRecord* record, int index) {
  // One byte more than the field, so a name filling all 32 bytes still has room for its
  // terminator.
  char name[sizeof(record->name) + 1];
  copy_field(name, record->name, sizeof(record->name));
  if (name[0] == '\0') {
    if (index < 0 || index >= kPartitionCount) {
      fprintf(stderr, "set_fw_info: record without a partition name, not stored\n");
      return -1;
    }
    copy_text(name, sizeof(name), partition_names[index]);
  }
  // The longest text is 85 characters: a 32-character name, 8 + 10 + 8 digits and 27 fixed
  // characters.
  char text[kRecordTextSize];
  format_part_info(text, sizeof(text), name, record);
  return env_set(name, text);
}

void report_long_boot_text(const char* variable, const char* outcome) {
  fprintf(stderr, "%s is longer than %d characters; %s\n", variable, kBootTextSize - 1, outcome);
}

bool report_long_boot_texts(const PartitionTable& table, const char* outcome) {
  if (table.bootargs_too_long == 0 && table.bootcmd_too_long == 0) return false;
  report_long_boot_text(table.bootargs_too_long != 0 ? "bootargs" : "bootcmd", outcome);
  return true;
}
