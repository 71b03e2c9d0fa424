// The writer's walk over a job's device without writing: what the pre-flight
// check reports for each job. It opens the device read-only and follows the
// writer's steps and checks in the writer's order, with the writer's own
// walk counting instead of programming, assuming that the erase and every
// page program succeed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "common/result_codes.h"
#include "image/image.h"
#include "parts/parts.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "upgrade/nand_walk.h"
#include "upgrade/payload_walk.h"
#include "upgrade/update_plan.h"

int predict_nand_write(const ImageFile& image, int slot, const UpdateJob* job, WriteFit* fit,
                       bool may_have_erased_pages) {
  memset(fit, 0, sizeof(*fit));
  platform::UniqueFd device;
  platform::MtdInfo info;
  fit->code = upgrade::open_nand_device(job->device_path, &device, &info, O_RDONLY);
  if (fit->code != 0) return fit->code;
  platform::Platform& os = platform::current();
  const uint32_t page = info.writesize;
  fit->device_size = info.size;
  for (uint64_t at = 0; at < info.size; at += info.erasesize) {
    if (os.mtd_get_bad_block(device.get(), static_cast<int64_t>(at)) == 0) fit->good_blocks++;
  }

  // The payload is read only where it may hold pages that stay erased.
  if (may_have_erased_pages && !image.opened()) return fit->code = kInputOpenFailed;
  const uint32_t remaining = job->size;
  if (job->pad == 0 && remaining % page != 0) return fit->code = kNotPageAligned;
  if (static_cast<uint64_t>(remaining / page) * page > info.size) return fit->code = kDoesNotFit;

  upgrade::PayloadSource source;
  source.image = &image;
  source.slot = slot;
  source.offset = job->offset;
  source.size = job->size;
  upgrade::WalkTally tally;
  fit->code = upgrade::walk_payload(&source, *job, device.get(), info, upgrade::PageSink::kCount,
                                    may_have_erased_pages, nullptr, &tally);
  fit->pages = tally.pages;
  fit->pages_left_erased = tally.pages_left_erased;
  fit->end = tally.end;
  fit->bad_count = tally.bad_count;
  memcpy(fit->bad, tally.bad, sizeof(fit->bad));
  return fit->code;
}

int UPFW_predict_update(ImageFile* image, UpdatePrediction* p) {
  memset(p, 0, sizeof(*p));
  p->failed_slot = -1;
  int bank = get_running_bank();
  printf("\n\nstart UPFW_run_update\n\n");
  printf("Verify image %s \n", image->path);
  if (check_img_crc_results(image, p->crc) != 0) {
    fputs("Verify update firmware faild!\n", stderr);
    p->step = kStepVerify;
    return p->code = kVerifyFailed;
  }
  if (image_get_header_info(*image, &p->plan.header) != 0) {
    fputs("image_get_header_info faild!\n", stderr);
    p->step = kStepHeader;
    return p->code = kUpdateFailed;
  }
  int r = plan_update(bank, &p->plan);
  plan_security_epoch(*image, &p->plan);
  if (r != 0) {
    p->step = kStepPlan;
    return p->code = r;
  }
  r = begin_marked_write(&p->plan);
  if (r != 0) {
    p->step = kStepMarker;
    return p->code = r;
  }
  for (int slot = 1; slot < kImageEntryCount; ++slot) {
    if (p->plan.planned[slot] == 0) continue;
    JobPrediction& job = p->jobs[p->job_count++];
    job.slot = slot;
    job.job = p->plan.jobs[slot];
    job.record_code = -1;
    r = predict_nand_write(*image, slot, &job.job, &job.fit, p->crc[slot].erased_unit);
    if (r != 0) {
      p->step = kStepWrite;
      p->failed_slot = slot;
      return p->code = composite_job_code(writer_failure(r), slot);
    }
    job.record_code = store_job_record(&job.job, &p->plan.table, marker_after_job(p->plan, slot));
    if (job.record_code != 0) {
      p->step = kStepRecord;
      p->failed_slot = slot;
      return p->code = composite_job_code(job.record_code, slot);
    }
  }
  if (store_final_switch(&p->plan) < 0) {
    fputs("set boot args  faild!\n", stderr);
    p->step = kStepBoot;
    return p->code = kBootSettingsStoreFailed;
  }
  fflush(stdout);
  return p->code = kUpdateSuccess;
}
