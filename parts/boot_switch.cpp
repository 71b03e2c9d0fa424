// The bank switch's single environment write: the boot texts, and where the
// boot loader counts boots, the fallback to the bank booted before.
#include "parts/boot_switch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/bank_digit.h"
#include "common/text.h"
#include "env/env.h"
#include "parts/parts.h"

namespace {

// A boot text that cannot be stored whole: too long when it was loaded, or
// not terminated inside its field.
bool boot_text_unstorable(const char* variable, const char* field, uint8_t too_long) {
  // A length equal to kBootTextSize means no terminator was found, so the field must not be used
  // as a C string.
  if (too_long == 0 && field_length(field, kBootTextSize) < static_cast<size_t>(kBootTextSize)) {
    return false;
  }
  report_long_boot_text(variable, kBootSettingsUnchanged);
  return true;
}

// Characters the boot loader's shell takes literally outside quotes.
bool plain_character(char c) {
  // strchr also finds the terminator, so '\0' would count as plain; append_setenv stops before it.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("_.,:=/+-@%", c) != nullptr;
}

// Appends `text` to the command being built at `*at`; false when it does
// not fit.
bool append(char* out, size_t size, size_t* at, const char* text) {
  size_t length = strlen(text);
  // The >= keeps a byte for the terminator: with size 10 and *at 4, five characters fit and six do
  // not. A refusal leaves the text and *at as they were.
  if (*at + length >= size) return false;
  memcpy(out + *at, text, length + 1);
  *at += length;
  return true;
}

// Appends "setenv NAME VALUE; " with the value quoted unless every
// character of it is plain.
bool append_setenv(char* out, size_t size, size_t* at, const char* name, const char* value) {
  // An empty value starts as not plain, so it is written as '' and not as nothing. Quoting does no
  // escaping: a value holding a single quote must be turned away beforehand, as format_altbootcmd
  // does.
  bool plain = value[0] != '\0';
  for (const char* c = value; *c != '\0'; ++c) {
    if (!plain_character(*c)) plain = false;
  }
  return append(out, size, at, "setenv ") && append(out, size, at, name) &&
         append(out, size, at, plain ? " " : " '") && append(out, size, at, value) &&
         append(out, size, at, plain ? "; " : "'; ");
}

// Deletes each variable of an earlier switch's fallback that is stored.
void disarm_earlier_fallback(EnvChange* changes, int* count) {
  // Adds up to three entries without a bounds check, so the caller's array must have that room.
  const char* const names[3] = {kUpgradeAvailable, kBootCount, kAltBootCmd};
  for (const char* name : names) {
    if (env_get(name) != nullptr) changes[(*count)++] = EnvChange{name, nullptr};
  }
}

}  // namespace

// Matches whole space-separated words, so "ab" is not found in "abc d". An empty partition name is
// refused first, because trailing spaces yield an empty word that would match it.
bool marker_names(const char* marker, const char* partition) {
  if (marker == nullptr || partition == nullptr || partition[0] == '\0') return false;
  const size_t length = strlen(partition);
  for (const char* at = marker; *at != '\0';) {
    while (*at == ' ') ++at;
    const char* end = at;
    while (*end != '\0' && *end != ' ') ++end;
    if (static_cast<size_t>(end - at) == length && strncmp(at, partition, length) == 0) return true;
    at = end;
  }
  return false;
}

int store_writing_marker(const char* list, const char* const* removed, int removed_count) {
  EnvChange changes[10];
  int n = 0;
  changes[n++] = EnvChange{kWritingMarker, list};
  // The bound admits at most four removals; with the marker, three fallback variables and
  // kFellBack that makes nine of the ten slots.
  for (int i = 0; i < removed_count && n < 5; ++i) changes[n++] = EnvChange{removed[i], nullptr};
  if (boot_fallback_armed()) {
    changes[n++] = EnvChange{kUpgradeAvailable, nullptr};
    changes[n++] = EnvChange{kBootCount, nullptr};
    changes[n++] = EnvChange{kAltBootCmd, nullptr};
  }
  if (env_get(kFellBack) != nullptr) changes[n++] = EnvChange{kFellBack, nullptr};
  return env_change(changes, n) == 0 ? 0 : -1;
}

int set_fw_info_marked(const PartitionRecord* record, int index, const char* list) {
  if (index < 0 || index >= kPartitionCount) return -1;
  char name[sizeof(record->name) + 1];
  copy_field(name, record->name, sizeof(record->name));
  // The table's own name stands in for a record without one; the index check above keeps this
  // lookup in range.
  if (name[0] == '\0') copy_text(name, sizeof(name), partition_names[index]);
  char text[kRecordTextSize];
  format_part_info(text, sizeof(text), name, record);
  // An empty list deletes the marker, and the record travels in the same env_change call, so
  // neither is requested without the other.
  const EnvChange changes[2] = {{name, text}, {kWritingMarker, list[0] != '\0' ? list : nullptr}};
  return env_change(changes, 2) == 0 ? 0 : -1;
}

// Reads leading digits only: "12ab" gives 12, while "ab", "-1" and a missing variable all give 0.
unsigned long env_number(const char* name) {
  const char* value = env_get(name);
  if (value == nullptr) return 0;
  unsigned long n = 0;
  for (const char* c = value; *c >= '0' && *c <= '9'; ++c) {
    n = n * 10 + static_cast<unsigned long>(*c - '0');
  }
  return n;
}

bool boot_fallback_armed() {
  return env_number(kBootLimit) != 0 && env_number(kUpgradeAvailable) != 0;
}

int fell_back_from() {
  const char* value = env_get(kFellBack);
  if (value == nullptr) return 0;
  // Only the exact texts count; "01" or "2 " is taken as no fallback.
  return strcmp(value, "1") == 0 ? 1 : strcmp(value, "2") == 0 ? 2 : 0;
}

// Builds the command that restores the previous boot texts, clears the counting variables, records
// the failed bank, saves and boots. With bootargs "a=1" and bootcmd "run b" it starts: setenv
// bootargs a=1; setenv bootcmd 'run b'; and so on. On failure `out` is empty and *why says the
// reason; on success *why is untouched.
int format_altbootcmd(const char* bootargs, const char* bootcmd, int failed_bank, char* out,
                      size_t size, const char** why) {
  out[0] = '\0';
  if (failed_bank != 1 && failed_bank != 2) {
    *why = "the new bootcmd names no bank";
    return -1;
  }
  if (bootcmd == nullptr || bootcmd[0] == '\0') {
    *why = "the previous bootcmd is not set";
    return -1;
  }
  if (bootargs == nullptr) bootargs = "";
  // Inside single quotes such a character would end the value early and leave the rest to be
  // parsed as commands.
  if (strchr(bootargs, '\'') != nullptr) {
    *why = "the previous bootargs holds a single quote";
    return -1;
  }
  if (strchr(bootcmd, '\'') != nullptr) {
    *why = "the previous bootcmd holds a single quote";
    return -1;
  }
  // One more than the longest command, so that a cut shows.
  char command[kAltBootCmdMost + 2];
  size_t at = 0;
  command[0] = '\0';
  const char bank[2] = {static_cast<char>('0' + failed_bank), '\0'};
  const bool fits =
      append_setenv(command, sizeof(command), &at, "bootargs", bootargs) &&
      append_setenv(command, sizeof(command), &at, "bootcmd", bootcmd) &&
      append(command, sizeof(command), &at, "setenv upgrade_available; setenv bootcount; ") &&
      append_setenv(command, sizeof(command), &at, kFellBack, bank) &&
      append(command, sizeof(command), &at, "saveenv; run bootcmd");
  if (!fits || at > kAltBootCmdMost) {
    *why = "altbootcmd would be longer than 1023 characters";
    return -1;
  }
  // `at` excludes the terminator, so a command of exactly `size` characters is already too long.
  if (at >= size) {
    *why = "altbootcmd does not fit its buffer";
    return -1;
  }
  memcpy(out, command, at + 1);
  return 0;
}

// Fills `sw` without writing anything. The entries point into `table` and into `sw` itself, so
// both must stay alive and in place until the changes are stored.
int plan_boot_switch(const PartitionTable* table, BootSwitch* sw) {
  memset(sw, 0, sizeof(*sw));
  if (boot_text_unstorable("bootargs", table->bootargs, table->bootargs_too_long) ||
      boot_text_unstorable("bootcmd", table->bootcmd, table->bootcmd_too_long)) {
    return -1;
  }
  if (table->bootargs[0] != '\0') sw->changes[sw->count++] = EnvChange{"bootargs", table->bootargs};
  if (table->bootcmd[0] != '\0') sw->changes[sw->count++] = EnvChange{"bootcmd", table->bootcmd};
  if (sw->count == 0) return 0;
  if (env_get(kFellBack) != nullptr) sw->changes[sw->count++] = EnvChange{kFellBack, nullptr};
  sw->room_count = sw->count;
  // Without a boot limit no fallback is planned, and not_armed stays null, so nothing is reported.
  if (env_number(kBootLimit) == 0) return 0;
  const int failed_bank = kernel_bank_of(table->bootcmd);
  // env_get still returns the previous texts here, which is why planning must come before the
  // write; the failed bank comes from the new bootcmd.
  if (format_altbootcmd(env_get("bootargs"), env_get("bootcmd"), failed_bank, sw->altbootcmd,
                        sizeof(sw->altbootcmd), &sw->not_armed) != 0) {
    disarm_earlier_fallback(sw->changes, &sw->count);
    sw->room_count = sw->count;
    return 0;
  }
  sw->failed_bank[0] = static_cast<char>('0' + failed_bank);
  // These three must stay the last counted entries: store_boot_switch drops them by cutting three
  // off the count.
  sw->changes[sw->count++] = EnvChange{kUpgradeAvailable, "1"};
  sw->changes[sw->count++] = EnvChange{kBootCount, "0"};
  sw->changes[sw->count++] = EnvChange{kAltBootCmd, sw->altbootcmd};
  // Lies one past `count`, so it is measured for room but not stored. With both texts and an old
  // kFellBack, count is 6 and room_count 7.
  sw->changes[sw->count] = EnvChange{kFellBack, sw->failed_bank};
  sw->room_count = sw->count + 1;
  return 0;
}

// Net growth, negative when the changes free space. An entry takes name, '=', value and
// terminator: "bootcmd" set to "run b" needs 7 + 5 + 2 = 14 bytes, so replacing a 20-byte entry
// gives -6.
long env_bytes_needed(const EnvChange* changes, int count) {
  long needed = 0;
  for (int i = 0; i < count; ++i) {
    // A name changed twice counts once, at its last value.
    bool later = false;
    for (int j = i + 1; j < count; ++j) {
      if (strcmp(changes[i].name, changes[j].name) == 0) later = true;
    }
    // This matters for kFellBack, which a switch may delete and its fallback later set: only the
    // set value is measured.
    if (later) continue;
    if (changes[i].value != nullptr) {
      needed += static_cast<long>(strlen(changes[i].name) + strlen(changes[i].value) + 2);
    }
    needed -= static_cast<long>(env_entry_bytes(changes[i].name));
  }
  return needed;
}

// Both copies must be writable; the first that is not ends the check.
int env_copies_writable() {
  for (int copy = 0; copy < 2; ++copy) {
    EnvCopyBlocks blocks;
    if (env_copy_writable(copy, &blocks) != 0 || !blocks.writable) {
      fprintf(stderr,
              "Environment copy %d (%s) cannot be written: too few good blocks in its range; "
              "nothing written\n",
              copy + 1, blocks.device);
      return -1;
    }
  }
  return 0;
}

// Stricter than env_bytes_needed: growth is summed, but space freed by deletions or shorter values
// earns no credit. One entry growing by 6 and another shrinking by 20 still need 6.
bool env_room_for(const EnvChange* changes, int count) {
  size_t needed = 0;
  for (int i = 0; i < count; ++i) {
    if (changes[i].value == nullptr) continue;
    const size_t entry = strlen(changes[i].name) + strlen(changes[i].value) + 2;
    const size_t now = env_entry_bytes(changes[i].name);
    if (entry > now) needed += entry - now;
  }
  return needed <= env_free_bytes();
}

int store_boot_switch(const PartitionTable* table, const EnvChange* extra, int extra_count) {
  // Static storage makes this function non-reentrant; each plan clears what the last call left.
  static BootSwitch sw;
  if (plan_boot_switch(table, &sw) != 0) return -1;
  EnvChange changes[sizeof(sw.changes) / sizeof(sw.changes[0]) + 4];
  constexpr int kMost = static_cast<int>(sizeof(changes) / sizeof(changes[0]));
  // Checked against room_count, not count, because the unstored tail is copied into the same
  // array.
  if (extra_count < 0 || sw.room_count + extra_count > kMost) return -1;
  if (sw.count == 0 && extra_count == 0) return 0;
  // What the switch stores, the extra changes, then what its fallback adds
  // when it runs (counted for room, not stored).
  int n = 0;
  for (int i = 0; i < sw.count; ++i) changes[n++] = sw.changes[i];
  for (int i = 0; i < extra_count; ++i) changes[n++] = extra[i];
  const int stored = n;
  for (int i = sw.count; i < sw.room_count; ++i) changes[n++] = sw.changes[i];
  // altbootcmd is non-empty only when a fallback was armed, so the count - 3 below cannot cut into
  // the boot texts.
  if (sw.altbootcmd[0] != '\0' &&
      env_bytes_needed(changes, n) > static_cast<long>(env_free_bytes())) {
    // The switch without the fallback may still fit: it goes on alone, and
    // disarms the fallback an earlier switch left.
    n = 0;
    for (int i = 0; i < sw.count - 3; ++i) changes[n++] = sw.changes[i];
    for (int i = 0; i < extra_count; ++i) changes[n++] = extra[i];
    // At most three deletions replace the three entries cut, so the array bound checked earlier
    // still holds.
    disarm_earlier_fallback(changes, &n);
    fprintf(stderr, "No boot fallback armed: no room in the environment\n");
    return env_change(changes, n) == 0 ? 0 : -1;
  }
  if (sw.not_armed != nullptr) fprintf(stderr, "No boot fallback armed: %s\n", sw.not_armed);
  // `stored` leaves out the tail that was added only for measuring.
  return env_change(changes, stored) == 0 ? 0 : -1;
}

int set_boot_args(const PartitionTable* table) { return store_boot_switch(table, nullptr, 0); }
