// The in-memory board the whole-run targets share (the command line, the
// gate, update runs): the camera's partition table in small erase blocks,
// the running bank in /proc/cmdline, and environment copies in a small
// geometry chosen through the store's own device table, so that every store
// moves a few KiB instead of 256 KiB.
#ifndef FUZZ_SMALL_BOARD_H_
#define FUZZ_SMALL_BOARD_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "env/env_geometry.h"
#include "tests/support/memory_platform.h"

namespace fuzzboard {

constexpr uint32_t kPage = 512;
constexpr uint32_t kOob = 16;
constexpr uint32_t kBlock = 4 * 1024;
// An 8 KiB copy at the start of a one-block erase unit: like the board's
// 256 KiB copy in its 512 KiB unit, the copy fills half of the unit.
constexpr EnvGeometry kSmallGeometry = {2 * 1024, kBlock};

struct Partition {
  const char* name;
  uint32_t blocks;
};
// The board's partitions in /proc/mtd order (mtd0 first), in few blocks:
// every run allocates them all. (A boot loader's payload, padded to
// 128 KiB, does not fit: its job fails.)
constexpr Partition kLayout[] = {{"uboot", 2}, {"env1", 1}, {"env2", 1}, {"ker1", 6},
                                 {"ker2", 6},  {"fs1", 12}, {"fs2", 12}, {"cfg", 1},
                                 {"oem", 1},   {"rsd", 1},  {"ai", 6}};
constexpr int kPartitions = sizeof(kLayout) / sizeof(kLayout[0]);

// The device of a partition of the layout ("/dev/mtd4" for "ker2").
std::string device_of(const char* name);

// Chooses a geometry for the life of the object and puts the board's back.
class ScopedGeometry {
 public:
  explicit ScopedGeometry(const EnvGeometry& geometry);
  ~ScopedGeometry();
  ScopedGeometry(const ScopedGeometry&) = delete;
  ScopedGeometry& operator=(const ScopedGeometry&) = delete;
};

// Adds every partition of the layout, holding the test kit's unerased fill
// (old data: a writer erases first), with /proc/mtd listing them and
// /proc/cmdline naming the root of `bank`.
void add_layout(testsupport::MemoryPlatform& board, int bank);

// What a board running `bank` keeps: bootargs, bootcmd and bootdelay, and
// the records of uboot, both kernels and both root file systems.
std::vector<std::string> boot_entries(int bank);

// Writes a copy of the current geometry at the start of `device`, the rest
// of the device erased: its data area begins with `area` (cut to fit) and
// is zero after it; the CRC is valid or made wrong.
void put_raw_copy(testsupport::MemoryDevice& device, const std::string& area, uint8_t flag,
                  bool crc_valid);
// The same with a data area that holds `entries`, each ended by its NUL,
// as many as fit with the list's end.
void put_copy(testsupport::MemoryDevice& device, const std::vector<std::string>& entries,
              uint8_t flag, bool crc_valid = true);
// Whether the copy at the start of `device` has a valid CRC.
bool copy_valid(const testsupport::MemoryDevice& device);
// Whether the data areas of the copies on two devices are the same.
bool same_data(const testsupport::MemoryDevice& a, const testsupport::MemoryDevice& b);

// Sets the stored CRC of every entry whose payload lies inside `image` to
// the CRC of that payload, so that changed payloads still pass the
// verification and reach the writer.
void fix_payload_crcs(std::string* image);

}  // namespace fuzzboard

#endif  // FUZZ_SMALL_BOARD_H_
