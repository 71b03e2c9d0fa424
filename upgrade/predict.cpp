// The writer's walk over a job's device without writing: what the pre-flight
// check reports for each job. It opens the device read-only and follows the
// writer's steps and checks in the writer's order, with the same bad-block
// walk, assuming that the erase and every page program succeed.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "platform/fd.h"
#include "platform/platform.h"
#include "upgrade/nand_walk.h"
#include "upgrade/update_plan.h"

int predict_nand_write(const UpdateJob* job, WriteFit* fit) {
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

  uint32_t remaining = job->size;
  if (job->pad == 0 && remaining % page != 0) return fit->code = 6;
  if (static_cast<uint64_t>(remaining / page) * page > info.size) return fit->code = 7;

  upgrade::BlockWalk walk;
  walk_start(&walk, info.erasesize);
  while (remaining != 0 && walk.write < info.size) {
    if (upgrade::walk_skip_bad(device.get(), &walk) < 0) return fit->code = 8;
    fit->bad_count = walk.bad_count;
    memcpy(fit->bad, walk.bad, sizeof(fit->bad));
    // A walk that stepped past the last good block programs beyond the
    // device's end, which fails.
    if (walk.write >= info.size) return fit->code = 10;
    uint32_t length = page;
    if (job->pad != 0 && remaining < page) length = remaining;
    remaining -= length;
    walk.write += page;
    fit->pages++;
    fit->end = walk.write;
  }
  if (remaining > 0) return fit->code = 11;
  return 0;
}
