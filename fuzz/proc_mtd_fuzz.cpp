// /proc/mtd and /proc/cmdline as the kernel might list them, or not: the map
// names only "/dev/" or "/dev/mtdN" devices, a partition's device is that of
// a line quoting its exact name, the running bank is 1, 2 or -1, and no
// descriptor is left open.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "parts/parts.h"
#include "platform/platform.h"
#include "tests/support/memory_platform.h"

namespace {

bool names_no_device_or_an_mtd(const char* path) {
  if (strcmp(path, "/dev/") == 0) return true;
  if (strncmp(path, "/dev/mtd", 8) != 0 || path[8] == '\0') return false;
  for (const char* c = path + 8; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::MemoryPlatform* board = [] {
    auto* p = new testsupport::MemoryPlatform();
    platform::install(p);
    return p;
  }();
  // The first line (up to a NUL) is the kernel command line, the rest the
  // partition list.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  board->put_file("/proc/cmdline", input.substr(0, split));
  board->put_file("/proc/mtd", split == std::string::npos ? "" : input.substr(split + 1));
  const int open_before = board->open_files();

  MtdDeviceMap map;
  FUZZ_CHECK(get_mtd_info(&map) == 0);
  const std::string list = split == std::string::npos ? "" : input.substr(split + 1);
  for (int i = 0; i < kPartitionCount; ++i) {
    const MtdDeviceEntry& e = map.entries[i];
    FUZZ_CHECK(strcmp(e.partition_name, partition_names[i]) == 0);
    FUZZ_CHECK(names_no_device_or_an_mtd(e.device_path));
    if (strcmp(e.device_path, "/dev/") != 0) {
      // The list holds "mtdN:" ... "\"NAME\"" for this very device and name.
      const std::string device = std::string(e.device_path + 5) + ":";
      const std::string quoted = std::string("\"") + partition_names[i] + "\"";
      FUZZ_CHECK(list.find(device) != std::string::npos);
      FUZZ_CHECK(list.find(quoted) != std::string::npos);
    }
  }
  const int bank = get_running_bank();
  FUZZ_CHECK(bank == 1 || bank == 2 || bank == -1);
  FUZZ_CHECK(board->open_files() == open_before);
  return 0;
}
