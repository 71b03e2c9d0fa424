// The partition writer: erases one MTD partition with the system's erase
// tool and writes one payload of the image into it page by page, skipping
// bad erase blocks and leaving the pages whose data are all 0xFF erased.
// Every piece of the payload is proven equal to the verified one before any
// of its pages is programmed; the boot loader's payload (its partition has
// no second copy) is read whole and proven before the partition is erased.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "common/result_codes.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/written_file.h"
#include "upgrade/nand_walk.h"
#include "upgrade/payload_walk.h"
#include "upgrade/progress.h"
#include "upgrade/update_plan.h"
#include "upgrade/upgrade.h"

namespace {

constexpr const char* kTracePath = "/mnt/nand3/update.txt";

bool boot_loader_slot(int slot) { return slot == kEntryBld || slot == kEntryBld2; }

// The writer of one job: its pages come from the image (`image`, proven
// piece by piece, the boot loader's held whole first) or, without an image,
// from `source` as it is (held, or taken from its reader).
int write_job(const ImageFile* image, int slot, upgrade::PayloadSource* given, const UpdateJob* job,
              JobReport* report) {
  platform::Platform& os = platform::current();
  printf("nand_flash_write_file===\n");

  platform::UniqueFile trace(platform::fopen_written_file(kTracePath, "w+"));
  if (trace.valid()) fputs("11111111111111\n", trace.get());

  platform::UniqueFd device;
  platform::MtdInfo info;
  int opened = upgrade::open_nand_device(job->device_path, &device, &info);
  if (opened != 0) return opened;
  const uint32_t page = info.writesize;

  if (image != nullptr && !image->opened()) {
    fputs("open input file.\n", stderr);
    return kInputOpenFailed;
  }
  const uint32_t remaining = job->size;
  if (job->pad == 0 && remaining % page != 0) {
    device.close();
    fputs("file is not page aligned.\n", stderr);
    return kNotPageAligned;
  }
  if (static_cast<uint64_t>(remaining / page) * page > info.size) {
    fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
            static_cast<int>(remaining), static_cast<int>(page), info.oobsize, info.size);
    device.close();
    fputs("Input file does not fit into device!\n", stderr);
    return kDoesNotFit;
  }

  upgrade::PayloadSource own;
  upgrade::PayloadSource& source = image != nullptr ? own : *given;
  source.image = image;
  source.slot = slot;
  source.offset = job->offset;
  source.size = job->size;
  source.page = page;
  if (image != nullptr && boot_loader_slot(slot)) {
    // Nothing of the running boot loader is erased before the whole new one
    // is in memory and proven.
    const int held = upgrade::hold_payload(&source);
    if (held == kImageChanged) {
      fputs(kImageChangedLine, stderr);
      return kImageChanged;
    }
    if (held != 0) {
      fputs("File I/O error on input file.\n", stderr);
      return kInputReadFailed;
    }
  }

  char command[128];
  snprintf(command, sizeof(command), "/usr/sbin/flash_erase %s 0 0", job->device_path);
  fflush(stdout);
  if (os.run_command(command) != 0) {
    fputs("Fail on erase mtd device!\n", stderr);
    return kEraseFailed;
  }
  upgrade::run_progress_enter(upgrade::Phase::kWrite, slot);

  upgrade::WalkTally tally;
  const int walked = upgrade::walk_payload(&source, *job, device.get(), info,
                                           upgrade::PageSink::kProgram, true, trace.get(), &tally);
  report->pages_programmed = tally.pages_programmed;
  report->pages_left_erased = tally.pages_left_erased;
  report->bad_count = tally.bad_count;
  memcpy(report->bad, tally.bad, sizeof(report->bad));
  if (walked != 0) return walked;
  trace.reset();
  device.close();
  os.sync();
  return 0;
}

}  // namespace

int nand_flash_write_file(const ImageFile& image, int slot, const UpdateJob* job,
                          JobReport* report) {
  return write_job(&image, slot, nullptr, job, report);
}

int nand_flash_write_source(upgrade::PayloadSource* source, int slot, const UpdateJob* job,
                            JobReport* report) {
  return write_job(nullptr, slot, source, job, report);
}
