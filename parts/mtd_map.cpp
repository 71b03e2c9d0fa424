// The map from partition names to MTD character devices, and the bank the
// running root file system was mounted from.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "common/text.h"
#include "parts/parts.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace {

constexpr size_t kLineSize = 1024;
// "/dev/" and the device name must fit a 32-byte path.
constexpr size_t kDeviceNameMax = sizeof(MtdDeviceEntry::device_path) - 6;

// Sets the device path from a /proc/mtd line: "/dev/" and the text before
// the line's first ':'. A line without ':' or with a device name too long
// for the path gives "/dev/", like a partition that is not listed, so that
// no write can reach a device the line did not name.
void set_device_path(MtdDeviceEntry* entry, const char* line) {
  const char* colon = strchr(line, ':');
  size_t length = colon == nullptr ? 0 : static_cast<size_t>(colon - line);
  if (length > kDeviceNameMax) length = 0;
  snprintf(entry->device_path, sizeof(entry->device_path), "/dev/%.*s", static_cast<int>(length),
           line);
}

}  // namespace

int get_mtd_info(MtdDeviceMap* map) {
  memset(map, 0, sizeof(*map));
  bool found[kPartitionCount] = {};
  for (int i = 0; i < kPartitionCount; i++) {
    copy_text(map->entries[i].partition_name, sizeof(map->entries[i].partition_name),
              partition_names[i]);
    copy_text(map->entries[i].device_path, sizeof(map->entries[i].device_path), "/dev/");
  }
  platform::UniqueFile file(platform::current().fopen("/proc/mtd", "r"));
  if (!file.valid()) {
    perror("open /proc/mtd");
    return -1;
  }
  // One pass over the list: each name takes the first line containing it.
  char line[kLineSize];
  while (fgets(line, sizeof(line), file.get()) != nullptr) {
    for (int i = 0; i < kPartitionCount; i++) {
      if (found[i] || strstr(line, partition_names[i]) == nullptr) continue;
      found[i] = true;
      set_device_path(&map->entries[i], line);
    }
  }
  return 0;
}

int get_running_bank() {
  platform::UniqueFd fd(platform::current().open("/proc/cmdline", O_RDONLY, 0));
  if (!fd.valid()) {
    perror("open /proc/cmdline");
    return -1;
  }
  char text[kLineSize + 1] = {};
  size_t filled = 0;
  while (filled < kLineSize) {
    ssize_t n = platform::current().read(fd.get(), text + filled, kLineSize - filled);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  if (strstr(text, "ubi.mtd=fs1") != nullptr) return 1;
  if (strstr(text, "ubi.mtd=fs2") != nullptr) return 2;
  return -1;
}
