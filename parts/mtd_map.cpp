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

// The device and the quoted partition name of a /proc/mtd line,
// "mtdN: SIZE ERASESIZE \"NAME\"". False for any other line (the heading,
// a device name other than "mtd" and digits, a name without its quotes).
bool parse_mtd_line(const char* line, char* device, size_t device_size, const char** name,
                    size_t* name_length) {
  const char* colon = strchr(line, ':');
  if (colon == nullptr || strncmp(line, "mtd", 3) != 0) return false;
  const size_t length = static_cast<size_t>(colon - line);
  if (length <= 3 || length > kDeviceNameMax) return false;
  for (const char* c = line + 3; c < colon; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  const char* open = strchr(colon, '"');
  const char* close = open == nullptr ? nullptr : strchr(open + 1, '"');
  if (close == nullptr) return false;
  snprintf(device, device_size, "%.*s", static_cast<int>(length), line);
  *name = open + 1;
  *name_length = static_cast<size_t>(close - open - 1);
  return true;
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
  // One pass over the list: each name takes the first line that names it
  // exactly, on an "mtdN" device; other lines name no device of ours.
  char line[kLineSize];
  char device[kDeviceNameMax + 1];
  while (fgets(line, sizeof(line), file.get()) != nullptr) {
    const char* name = nullptr;
    size_t name_length = 0;
    if (!parse_mtd_line(line, device, sizeof(device), &name, &name_length)) continue;
    for (int i = 0; i < kPartitionCount; i++) {
      if (found[i] || strlen(partition_names[i]) != name_length ||
          strncmp(name, partition_names[i], name_length) != 0) {
        continue;
      }
      found[i] = true;
      snprintf(map->entries[i].device_path, sizeof(map->entries[i].device_path), "/dev/%s", device);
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
