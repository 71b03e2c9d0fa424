// The marker of an upgrade in progress: stored before anything is erased,
// shortened as the jobs are verified, deleted by the final switch. While it
// names a bank's kernel or root file system, that bank is not booted.
#include <stdio.h>
#include <string.h>

#include "common/result_codes.h"
#include "parts/boot_switch.h"
#include "parts/parts.h"
#include "parts/security_floor.h"
#include "upgrade/update_plan.h"

namespace {

// The slot of the last planned job that writes `partition`, or -1.
int last_job_writing(const UpdatePlan& plan, const char* partition) {
  int last = -1;
  for (int slot = 1; slot < kImageEntryCount; ++slot) {
    if (plan.planned[slot] != 0 && strcmp(plan.jobs[slot].part_name, partition) == 0) last = slot;
  }
  return last;
}

// The marker's list: the partitions of the planned jobs after `after_slot`,
// each once, in the order of their first job.
void format_marker(const UpdatePlan& plan, int after_slot, char* out, size_t size) {
  out[0] = '\0';
  size_t at = 0;
  for (int slot = after_slot + 1; slot < kImageEntryCount; ++slot) {
    if (plan.planned[slot] == 0) continue;
    const char* name = plan.jobs[slot].part_name;
    if (marker_names(out, name)) continue;
    int n = snprintf(out + at, size - at, "%s%s", at == 0 ? "" : " ", name);
    if (n < 0 || static_cast<size_t>(n) >= size - at) return;
    at += static_cast<size_t>(n);
  }
}

// The bank the plan writes: the other one (bank 1 when the running bank is
// not known, as the plan's jobs do).
int written_bank(const UpdatePlan& plan) { return plan.bank == 1 ? 2 : 1; }

}  // namespace

void plan_security_epoch(const ImageFile& image, UpdatePlan* plan) {
  plan->keeps_epoch = image.epoch_verified;
  plan->epoch_text[0] = '\0';
  if (image.epoch_verified) format_epoch(image.epoch, plan->epoch_text);
}

int begin_marked_write(UpdatePlan* plan) {
  format_marker(*plan, 0, plan->marker, sizeof(plan->marker));

  // Every store of the run writes both copies: a copy whose range has too
  // few good blocks would fail the first of them.
  if (env_copies_writable() != 0) return kEnvironmentNoRoom;

  // Everything the run will store: every job's record, the marker, and the
  // final switch with the fallback where boot counting is on.
  static char records[kImageEntryCount][kRecordTextSize];
  EnvChange to_come[kImageEntryCount + 16];
  int count = 0;
  to_come[count++] = EnvChange{kWritingMarker, plan->marker};
  for (int slot = 1; slot < kImageEntryCount; ++slot) {
    if (plan->planned[slot] == 0) continue;
    const UpdateJob& job = plan->jobs[slot];
    PartitionRecord record = {};
    record.size = job.size;
    record.version = job.version;
    record.date = job.date;
    format_part_info(records[slot], sizeof(records[slot]), job.part_name, &record);
    to_come[count++] = EnvChange{job.part_name, records[slot]};
  }
  static BootSwitch sw;
  if (plan_boot_switch(&plan->table, &sw) != 0) return kEnvironmentNoRoom;
  for (int i = 0; i < sw.room_count; ++i) to_come[count++] = sw.changes[i];
  const char* epoch_name = plan->keeps_epoch ? bank_epoch_variable(written_bank(*plan)) : nullptr;
  if (epoch_name != nullptr) to_come[count++] = EnvChange{epoch_name, plan->epoch_text};
  if (!env_room_for(to_come, count)) {
    fputs(
        "The environment has no room for the upgrade's records and boot settings; "
        "nothing written\n",
        stderr);
    return kEnvironmentNoRoom;
  }

  const char* removed[3];
  int n = 0;
  static constexpr int kBankSlots[] = {kEntryKer, kEntryFs};
  for (int slot : kBankSlots) {
    if (plan->planned[slot] != 0) removed[n++] = plan->jobs[slot].part_name;
  }
  // The bank's epoch goes with its records: it is stored again only once
  // the bank is whole.
  if (epoch_name != nullptr && env_get(epoch_name) != nullptr) removed[n++] = epoch_name;
  if (store_writing_marker(plan->marker, removed, n) != 0) {
    fputs("Can't store the upgrade's marker in the environment; nothing written\n", stderr);
    return kEnvironmentNoRoom;
  }
  return 0;
}

MarkerStep marker_after_job(const UpdatePlan& plan, int slot) {
  MarkerStep step = kNoMarkerStep;
  if (slot < 0 || plan.marker[0] == '\0') return step;
  step.active = true;
  step.text[0] = '\0';
  size_t at = 0;
  // What stays: the partitions of the marker still written by a later job,
  // in the marker's order.
  for (const char* at_name = plan.marker; *at_name != '\0';) {
    while (*at_name == ' ') ++at_name;
    const char* end = at_name;
    while (*end != '\0' && *end != ' ') ++end;
    char name[kRecordTextSize];
    const size_t length = static_cast<size_t>(end - at_name);
    if (length > 0 && length < sizeof(name)) {
      memcpy(name, at_name, length);
      name[length] = '\0';
      if (last_job_writing(plan, name) > slot) {
        int n = snprintf(step.text + at, sizeof(step.text) - at, "%s%s", at == 0 ? "" : " ", name);
        if (n > 0 && static_cast<size_t>(n) < sizeof(step.text) - at) {
          at += static_cast<size_t>(n);
        }
      }
    }
    at_name = end;
  }
  return step;
}

int store_final_switch(const UpdatePlan* plan) {
  EnvChange extra[2];
  int n = 0;
  if (plan->marker[0] != '\0') extra[n++] = EnvChange{kWritingMarker, nullptr};
  const char* epoch_name = plan->keeps_epoch ? bank_epoch_variable(written_bank(*plan)) : nullptr;
  if (epoch_name != nullptr) extra[n++] = EnvChange{epoch_name, plan->epoch_text};
  return store_boot_switch(&plan->table, extra, n);
}
