// The update run: verifies the image, plans one job per payload to install,
// aims the kernel and the root file system at the bank that is not running,
// writes and reads back every job, and only then switches the boot bank.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/markers.h"
#include "common/packed.h"
#include "common/result_codes.h"
#include "common/text.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "parts/parts.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "report/journal.h"
#include "upgrade/plan.h"
#include "upgrade/progress.h"
#include "upgrade/update_plan.h"
#include "upgrade/upgrade.h"

namespace {

void plan(UpdatePlan* run, int slot, const MtdDeviceEntry& target, const char* part_name) {
  UpdateJob* job = &run->jobs[slot];
  run->planned[slot] = 1;
  job->pad = 1;
  copy_text(job->device_path, sizeof(job->device_path), target.device_path);
  copy_text(job->part_name, sizeof(job->part_name), part_name);
  const ImageEntry& entry = run->header.entries[slot];
  // An entry whose offset or size is 0 has no payload: its job erases the
  // partition and writes nothing, and no byte is ever taken from the start
  // of the image (the header).
  const bool payload = entry_has_payload(entry);
  job->offset = payload ? entry.offset : 0;
  job->size = payload ? entry.size : 0;
  job->version = entry.version;
  job->load_addr = entry.addr;
  job->flag = entry.flag;
  job->date = entry.date;
}

void print_job(const UpdateJob& job, int slot) {
  printf("Update %s partition:[%d]\n", job.part_name, slot);
  printf("dev \t    = %s\n", job.device_path);
  printf("offset   = 0x%08X\n", job.offset);
  printf("size\t    = 0x%08X (%d K)\n", job.size, static_cast<int>(job.size >> 10));
  printf("addr\t    = 0x%08X\n", job.load_addr);
  printf("flag\t    = 0x%08X\n", job.flag);
  char date[kDateTextSize];
  format_date(date, sizeof(date), job.date);
  printf("date\t    = %s\n\n", date);
  char version[kVersionTextSize];
  format_version(version, sizeof(version), job.version);
  printf("version = %s\n\n", version);
}

int run_jobs(const ImageFile& image, UpdatePlan* run) {
  for (int slot = 1; slot < kImageEntryCount; ++slot) {
    if (run->planned[slot] == 0) continue;
    const ImageEntry& entry = run->header.entries[slot];
    UpdateJob* job = &run->jobs[slot];
    print_job(*job, slot);
    JobReport report = {};
    clean_memory();
    upgrade::run_progress_enter(upgrade::Phase::kErase, slot);
    int r = nand_flash_write_file(image, slot, job, &report);
    if (r != 0) {
      if (r == kImageChanged && slot == kEntryAi) erase_job_partition_again(*job);
      r = writer_failure(r);
    } else {
      clean_memory();
      upgrade::run_progress_enter(upgrade::Phase::kReadBack, slot);
      r = nand_flash_check_file(job, entry.crc32, &run->table, marker_after_job(*run, slot),
                                &report);
    }
    if (journal_enabled()) journal_update_job(slot, *job, report, entry.crc32, r);
    if (r != 0) return composite_job_code(r, slot);
  }
  return 0;
}

}  // namespace

void erase_job_partition_again(const UpdateJob& job) {
  char command[128];
  snprintf(command, sizeof(command), "/usr/sbin/flash_erase %s 0 0", job.device_path);
  fflush(stdout);
  if (platform::current().run_command(command) != 0) fputs("Fail on erase mtd device!\n", stderr);
}

uint32_t slot_result_bit(int slot) {
  switch (slot) {
    case kEntryBld:
    case kEntryBld2:
      return kBootLoaderBit;
    case kEntryKer:
      return kKernelBit;
    case kEntryFs:
      return kRootFsBit;
    case kEntryAi:
      return kAiBit;
    default:
      return 0;
  }
}

int writer_failure(int writer_code) {
  return writer_code == kImageChanged
             ? writer_code
             : static_cast<int>(static_cast<uint32_t>(writer_code) | kWriteFailedBit);
}

int composite_job_code(int code, int slot) {
  if (code == kImageChanged) return code;
  uint32_t bit = slot_result_bit(slot);
  if (bit == 0) fputs("nand_flash_write_file unkown parttition faild!\n", stderr);
  return static_cast<int>(static_cast<uint32_t>(code) | bit);
}

// One job as the install journal keeps it: what the writer and the
// read-back did, and the job's own result code.
void journal_update_job(int slot, const UpdateJob& job, const JobReport& report,
                        uint32_t expected_crc, int code) {
  nlohmann::json bad = nlohmann::json::array();
  for (uint32_t i = 0; i < report.bad_count && i < upgrade::kWalkBadBlocks; ++i)
    bad.push_back(report.bad[i]);
  journal_step("job", {{"slot", slot},
                       {"partition", job.part_name},
                       {"device", job.device_path},
                       {"planned_bytes", job.size},
                       {"pages_programmed", report.pages_programmed},
                       {"pages_left_erased", report.pages_left_erased},
                       {"bad_blocks", bad},
                       {"readback_crc", report.read_back ? nlohmann::json(report.readback_crc)
                                                         : nlohmann::json(nullptr)},
                       {"expected_crc", expected_crc},
                       {"record_stored", report.record_stored},
                       {"code", code}});
}

int plan_update(int bank, UpdatePlan* run) {
  run->bank = bank;
  run->ai_erased_without_payload = false;
  memset(run->jobs, 0, sizeof(run->jobs));
  memset(run->planned, 0, sizeof(run->planned));
  printf("Get old ptb information!\n");
  if (flprog_get_part_table(&run->table) < 0) {
    fputs("flprog_get_part_table faild!\n", stderr);
    return kPartitionTableFailed;
  }
  // A boot text too long for the table cannot be stored back whole: refuse
  // before any partition is written rather than after all of them.
  if (report_long_boot_texts(run->table, "nothing written")) {
    fputs("flprog_get_part_table faild!\n", stderr);
    return kPartitionTableFailed;
  }
  printf("Get mtd device information!\n");
  if (get_mtd_info(&run->map) != 0) {
    fputs("get_mtd_info faild!\n", stderr);
    return kPartitionTableFailed;
  }
  int r = upgrade::switch_root_selector(run->table.bootargs, bank);
  if (r != 0) return r;
  r = upgrade::switch_kernel_selector(run->table.bootcmd, bank);
  if (r != 0) return r;
  upgrade::remove_ip_setting(run->table.bootargs, run->text);

  const ImageEntry* e = run->header.entries;
  const PartitionRecord& uboot = run->table.records[kPartUboot];
  printf("1111start to check UPFW_BLD===(%d, %d, %d, %d)\n", static_cast<int>(e[kEntryBld].size),
         static_cast<int>(e[kEntryBld].offset), static_cast<int>(version_c(e[kEntryBld].version)),
         static_cast<int>(version_c(uboot.version)));
  // The job is named after the partition list, never after the record's
  // own name field: a board without a "uboot" record gets one stored.
  static constexpr int kLoaderSlots[] = {kEntryBld, kEntryBld2};
  for (int slot : kLoaderSlots) {
    const ImageEntry& bld = e[slot];
    if (upgrade::boot_loader_qualifies(bld, uboot)) {
      plan(run, slot, run->map.entries[kPartUboot], partition_names[kPartUboot]);
    }
  }
  if (!entry_has_payload(e[kEntryFs])) {
    fputs("No filesys image!\n", stderr);
    return kFilesysFailed;
  }
  const MtdDeviceEntry& fs = run->map.entries[bank == 1 ? kPartFs2 : kPartFs1];
  plan(run, kEntryFs, fs, fs.partition_name);
  if (!entry_has_payload(e[kEntryKer])) {
    fputs("No filesys image!\n", stderr);
    return kKernelFailed;
  }
  const MtdDeviceEntry& ker = run->map.entries[bank == 1 ? kPartKer2 : kPartKer1];
  plan(run, kEntryKer, ker, ker.partition_name);

  uint64_t ai_value = upgrade::running_ai_value();
  uint64_t ai_mask = ai_mask_value(run->header.ai_mask);
  printf("ai_val=%llx, *ai_upfw_val=%llx, xor=%llx\n", static_cast<unsigned long long>(ai_value),
         static_cast<unsigned long long>(ai_mask),
         static_cast<unsigned long long>(ai_value ^ ai_mask));
  const ImageEntry& ai = e[kEntryAi];
  bool ai_wanted = platform::current().access(kAiUpdateMarker, F_OK) == 0 || ai_value != ai_mask ||
                   (entry_has_payload(ai) && ai.crc32 != 0);
  // A marker file or an AI mask that does not name the running AI type
  // rewrites the partition even without a payload: it is then erased and its
  // record stored with size 0, so no models of another type stay installed.
  if (ai_wanted) {
    const MtdDeviceEntry& target = run->map.entries[kPartAi];
    plan(run, kEntryAi, target, target.partition_name);
    run->ai_erased_without_payload = !entry_has_payload(ai);
  }
  return 0;
}

int UPFW_run_update(ImageFile* image) {
  // The working data is a few kilobytes: kept off the stack of the target.
  static UpdatePlan run;
  memset(&run, 0, sizeof(run));
  int bank = get_running_bank();
  printf("\n\nstart UPFW_run_update\n\n");
  printf("Verify image %s \n", image->path);
  static PayloadCheck checks[kImageEntryCount];
  const int verified = check_img_crc_results(image, checks);
  if (journal_enabled()) {
    for (int slot = 0; slot < kImageEntryCount; ++slot) {
      if (!checks[slot].checked) continue;
      journal_step("crc", {{"slot", slot}, {"name", checks[slot].name}, {"ok", checks[slot].ok}});
    }
  }
  if (verified != 0) {
    fputs("Verify update firmware faild!\n", stderr);
    return kVerifyFailed;
  }
  if (image_get_header_info(*image, &run.header) != 0) {
    fputs("image_get_header_info faild!\n", stderr);
    return kUpdateFailed;
  }
  int r = plan_update(bank, &run);
  plan_security_epoch(*image, &run);
  if (r == 0) {
    upgrade::run_progress_plan(run);
    r = begin_marked_write(&run);
  }
  if (r == 0) {
    const int quiesced = umount_ai_partition();
    if (journal_enabled()) journal_step("quiesce", {{"code", quiesced}});
    r = run_jobs(*image, &run);
  }
  if (r == 0) {
    upgrade::run_progress_enter(upgrade::Phase::kSwitch, 0);
    if (store_final_switch(&run) < 0) {
      fputs("set boot args  faild!\n", stderr);
      r = kBootSettingsStoreFailed;
    } else {
      printf("\n\n end UPFW_run_update \n\n");
    }
  }
  fflush(stdout);
  return r;
}
