#include "upgrade/nand_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "common/result_codes.h"
#include "upgrade/upgrade.h"

namespace upgrade {

namespace {

struct Geometry {
  uint32_t oobsize;
  uint32_t writesize;
};

constexpr Geometry kAccepted[] = {
    {16, 512}, {8, 256}, {64, 2048}, {128, 2048}, {200, 4096},
};

}  // namespace

bool geometry_accepted(const platform::MtdInfo& info) {
  if (info.erasesize == 0) return false;
  for (const auto& g : kAccepted) {
    if (g.oobsize == info.oobsize && g.writesize == info.writesize) return true;
  }
  return false;
}

int open_nand_device(const char* path, platform::UniqueFd* device, platform::MtdInfo* info,
                     int access) {
  platform::Platform& os = platform::current();
  device->reset(os.open(path, access | O_CLOEXEC, 0));
  // A read-only open succeeds where the writer's read-write open fails (a
  // directory, such as the "/dev/" of a partition missing from /proc/mtd):
  // it is refused here as that open refuses it, so that a read-only walk
  // stops where the writer would.
  struct stat st;
  if (device->valid() && (access & O_ACCMODE) == O_RDONLY && os.fstat(device->get(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    device->close();
    errno = EISDIR;
  }
  if (!device->valid()) {
    perror("open flash");
    return kDeviceOpenFailed;
  }
  memset(info, 0, sizeof(*info));
  if (os.mtd_get_info(device->get(), info) < 0) {
    int saved = errno;
    device->close();
    errno = saved;
    perror("MEMGETINFO");
    return kDeviceInfoFailed;
  }
  // The kernel refuses to open a read-only partition for writing.
  if ((access & O_ACCMODE) == O_RDONLY && (info->flags & platform::kMtdWriteable) == 0) {
    device->close();
    errno = EACCES;
    perror("open flash");
    return kDeviceOpenFailed;
  }
  if (!geometry_accepted(*info)) {
    device->close();
    fputs("Unknown flash (not normal NAND)\n", stderr);
    return kUnknownFlash;
  }
  return 0;
}

void walk_start(BlockWalk* walk, uint32_t block_size) {
  walk->block = block_size;
  walk->write = 0;
  walk->block_start = 0;
  walk->have_block = false;
  walk->bad_count = 0;
}

// One probe per erase block: a bad block moves W to the start of the next
// one, which is then tested in turn, so a run of bad blocks is stepped over
// one block at a time.
int walk_skip_bad(int fd, BlockWalk* walk) {
  platform::Platform& os = platform::current();
  const uint64_t b = walk->block;
  while (!walk->have_block || walk->write / b * b != walk->block_start) {
    walk->block_start = walk->write / b * b;
    walk->have_block = true;
    int result = os.mtd_get_bad_block(fd, static_cast<int64_t>(walk->block_start));
    if (result < 0) return result;
    if (result > 0) {
      if (walk->bad_count < kWalkBadBlocks) walk->bad[walk->bad_count] = walk->block_start;
      walk->bad_count++;
      const auto start = static_cast<unsigned>(walk->block_start);
      fprintf(stderr, "Bad block at %x, 1 block(s) from %x will be skipped\n", start, start);
      walk->write = walk->block_start + b;
    }
  }
  return 0;
}

bool page_is_erased(const unsigned char* data, uint32_t length) {
  uint32_t i = 0;
  for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
    uint64_t word;
    // memcpy loads the word without requiring data to be aligned.
    memcpy(&word, data + i, sizeof(word));
    if (word != ~static_cast<uint64_t>(0)) return false;
  }
  for (; i < length; ++i)
    if (data[i] != 0xFF) return false;
  return true;
}

}  // namespace upgrade
