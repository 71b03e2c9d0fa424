// The read-back: reads a written payload back along the writer's bad-block
// walk, compares its CRC-32 with the image entry's and records the
// partition's new size, version and date.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "common/crc32.h"
#include "common/result_codes.h"
#include "common/text.h"
#include "parts/boot_switch.h"
#include "parts/parts.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "upgrade/nand_walk.h"
#include "upgrade/progress.h"
#include "upgrade/update_plan.h"
#include "upgrade/upgrade.h"

namespace {

// The read-back's own buffer: whole pages of one erase block at a time.
unsigned char g_check_buffer[upgrade::kChunkSize];

}  // namespace

int nand_flash_check_file(const UpdateJob* job, uint32_t expected_crc, PartitionTable* table,
                          const MarkerStep& step, JobReport* report) {
  const int read = nand_read_back(job, expected_crc, report);
  if (read != 0) return read;
  upgrade::run_progress_enter(upgrade::Phase::kRecords, -1);
  int stored = store_job_record(job, table, step);
  report->record_stored = stored == 0;
  return stored;
}

int nand_read_back(const UpdateJob* job, uint32_t expected_crc, JobReport* report) {
  platform::Platform& os = platform::current();
  platform::UniqueFd device;
  platform::MtdInfo info;
  int opened = upgrade::open_nand_device(job->device_path, &device, &info);
  if (opened != 0) return opened;
  const uint32_t page = info.writesize;
  const uint32_t image_length = job->size;
  uint32_t remaining = image_length;
  uint32_t crc = 0;
  upgrade::BlockWalk walk;
  walk_start(&walk, info.erasesize);
  while (remaining != 0 && walk.write < info.size) {
    if (upgrade::walk_skip_bad(device.get(), &walk) < 0) {
      int saved = errno;
      device.close();
      errno = saved;
      perror("ioctl get bad block");
      return kBadBlockQueryFailed;
    }
    // The pages still needed, up to the end of this erase block.
    uint64_t block_end = walk.block_start + walk.block;
    uint64_t want = (static_cast<uint64_t>(remaining) + page - 1) / page * page;
    if (want > block_end - walk.write) want = block_end - walk.write;
    if (want > info.size - walk.write) want = info.size - walk.write;
    if (want > upgrade::kChunkSize) want = upgrade::kChunkSize;
    size_t length = static_cast<size_t>(want);
    if (os.pread(device.get(), g_check_buffer, length, static_cast<off_t>(walk.write)) !=
        static_cast<ssize_t>(length)) {
      int saved = errno;
      device.close();
      errno = saved;
      perror("pread mtd");
      return kPageReadFailed;
    }
    // Only the payload's own bytes count: the fill the writer added to a
    // partial last page is left out, so such a payload verifies too.
    uint32_t counted = remaining < length ? remaining : static_cast<uint32_t>(length);
    crc = crc32(crc, g_check_buffer, counted);
    remaining -= counted;
    walk.write += length;
    upgrade::run_progress_bytes(image_length - remaining);
  }
  device.close();
  if (remaining > 0) {
    fputs("Data was only partially read due to error\n", stderr);
    return kPartiallyRead;
  }
  printf("image_length = 0x%08x\n", image_length);
  printf("image_crc = 0x%08x, 0x%08x\n", crc, expected_crc);
  report->read_back = true;
  report->readback_crc = crc;
  if (crc != expected_crc) {
    fputs("Check flash data crc failed. \n", stderr);
    return kReadBackCrcMismatch;
  }
  return 0;
}

int store_job_record(const UpdateJob* job, PartitionTable* table, const MarkerStep& step) {
  char name[sizeof(job->part_name) + 1];
  copy_field(name, job->part_name, sizeof(job->part_name));
  int index = partition_index(name);
  if (index < 0) {
    fputs("Not valid image, has write img,but no update env!\n", stderr);
    return kNoPartitionRecord;
  }
  PartitionRecord* record = &table->records[index];
  record->size = job->size;
  record->version = job->version;
  record->date = job->date;
  // The record is stored under the job's partition name, also when the one
  // on the board had no name or another one in its name field.
  copy_text(record->name, sizeof(record->name), partition_names[index]);
  // Where an upgrade's marker is kept, the record and the marker's shorter
  // list reach the flash in one write.
  const int stored =
      step.active ? set_fw_info_marked(record, index, step.text) : set_fw_info(record, index);
  if (stored < 0) {
    fputs("set firmware info  faild!\n", stderr);
    return kRecordStoreFailed;
  }
  return 0;
}
