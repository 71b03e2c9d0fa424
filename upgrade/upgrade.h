// The update engine: the update run, the NAND partition writer, the
// read-back and the quiescing of the running system.
#ifndef UPGRADE_UPGRADE_H_
#define UPGRADE_UPGRADE_H_

#include <stdint.h>

#include "parts/parts.h"

struct UpdateJob {
  char device_path[32];
  char part_name[32];
  uint32_t offset;
  uint32_t size;
  uint32_t flag;
  uint32_t load_addr;
  uint32_t version;
  uint32_t date;
  int32_t pad;
};
static_assert(sizeof(UpdateJob) == 92, "UpdateJob is 92 bytes");

struct ImageFile;

// The update run on the image opened for it (image/image_file.h).
int UPFW_run_update(ImageFile* image);
int umount_ai_partition();
int stop_nand_services();
int clean_memory();

#endif  // UPGRADE_UPGRADE_H_
