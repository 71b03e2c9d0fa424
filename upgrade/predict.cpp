// The writer's walk over a job's device without writing: what the pre-flight
// check reports for each job. It opens the device read-only and follows the
// writer's steps and checks in the writer's order, with the same bad-block
// walk, assuming that the erase and every page program succeed; it reads
// the payload's pages as the writer does to count those left erased.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "image/image.h"
#include "parts/parts.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "upgrade/nand_walk.h"
#include "upgrade/update_plan.h"

namespace {

// One page of the payload, as the writer fills it, taken from a chunk of
// the image read ahead (few system calls, as in the writer).
unsigned char g_predict_page[upgrade::kMaxPageSize];
unsigned char g_predict_chunk[upgrade::kChunkSize];
uint64_t g_chunk_start = 0;
size_t g_chunk_length = 0;

// Reads up to `length` bytes at `offset` of the image into the page buffer;
// the bytes read, or -1 when the read failed before any byte.
ssize_t read_page(int fd, uint64_t offset, uint32_t length) {
  platform::Platform& os = platform::current();
  if (offset < g_chunk_start || offset + length > g_chunk_start + g_chunk_length) {
    g_chunk_start = offset;
    g_chunk_length = 0;
    while (g_chunk_length < sizeof(g_predict_chunk)) {
      ssize_t n =
          os.pread(fd, g_predict_chunk + g_chunk_length, sizeof(g_predict_chunk) - g_chunk_length,
                   static_cast<off_t>(offset + g_chunk_length));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (g_chunk_length == 0) return -1;
        break;
      }
      if (n == 0) break;
      g_chunk_length += static_cast<size_t>(n);
    }
  }
  size_t have = static_cast<size_t>(g_chunk_start + g_chunk_length - offset);
  if (have > length) have = length;
  memcpy(g_predict_page, g_predict_chunk + (offset - g_chunk_start), have);
  return static_cast<ssize_t>(have);
}

}  // namespace

int predict_nand_write(const char* image_path, const UpdateJob* job, WriteFit* fit,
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
  platform::UniqueFd image;
  if (may_have_erased_pages) {
    image.reset(os.open(image_path, O_RDONLY | O_CLOEXEC, 0));
    if (!image.valid()) return fit->code = 5;
  }
  g_chunk_start = 0;
  g_chunk_length = 0;

  uint32_t remaining = job->size;
  uint64_t input = job->offset;
  if (job->pad == 0 && remaining % page != 0) return fit->code = 6;
  if (static_cast<uint64_t>(remaining / page) * page > info.size) return fit->code = 7;

  upgrade::BlockWalk walk;
  walk_start(&walk, info.erasesize);
  while (remaining != 0 && walk.write < info.size) {
    // The bad blocks stepped over count also when the walk's next query
    // fails (past the device's last block): the writer reports them too.
    const int skipped = upgrade::walk_skip_bad(device.get(), &walk);
    fit->bad_count = walk.bad_count;
    memcpy(fit->bad, walk.bad, sizeof(fit->bad));
    if (skipped < 0) return fit->code = 8;
    // A walk that stepped past the last good block programs beyond the
    // device's end, which fails.
    if (walk.write >= info.size) return fit->code = 10;
    uint32_t length = page;
    if (job->pad != 0 && remaining < page) {
      length = remaining;
      memset(g_predict_page + length, 0xFF, page - length);
    }
    if (may_have_erased_pages) {
      ssize_t got = read_page(image.get(), input, length);
      if (got == 0) break;
      if (got != static_cast<ssize_t>(length)) return fit->code = 9;
      if (upgrade::page_is_erased(g_predict_page, page)) fit->pages_left_erased++;
    }
    remaining -= length;
    walk.write += page;
    input += page;
    fit->pages++;
    fit->end = walk.write;
  }
  if (remaining > 0) return fit->code = 11;
  return 0;
}

int UPFW_predict_update(const char* image_path, UpdatePrediction* p) {
  memset(p, 0, sizeof(*p));
  p->failed_slot = -1;
  int bank = get_running_bank();
  printf("\n\nstart UPFW_run_update\n\n");
  printf("Verify image %s \n", image_path);
  if (check_img_crc_results(image_path, p->crc) != 0) {
    fputs("Verify update firmware faild!\n", stderr);
    p->step = kStepVerify;
    return p->code = -2;
  }
  if (image_get_header_info(image_path, &p->plan.header) != 0) {
    fputs("image_get_header_info faild!\n", stderr);
    p->step = kStepHeader;
    return p->code = -1;
  }
  int r = plan_update(bank, &p->plan);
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
    r = predict_nand_write(image_path, &job.job, &job.fit, p->crc[slot].erased_unit);
    if (r != 0) {
      p->step = kStepWrite;
      p->failed_slot = slot;
      return p->code = static_cast<int>(static_cast<uint32_t>(r | 0x800) | slot_result_bit(slot));
    }
    marker_after_job(&p->plan, slot);
    job.record_code = store_job_record(&job.job, &p->plan.table);
    marker_after_job(nullptr, -1);
    if (job.record_code != 0) {
      p->step = kStepRecord;
      p->failed_slot = slot;
      return p->code =
                 static_cast<int>(static_cast<uint32_t>(job.record_code) | slot_result_bit(slot));
    }
  }
  if (store_final_switch(&p->plan) < 0) {
    fputs("set boot args  faild!\n", stderr);
    p->step = kStepBoot;
    return p->code = 18;
  }
  fflush(stdout);
  return p->code = 0;
}
