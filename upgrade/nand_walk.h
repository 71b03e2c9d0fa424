// Pieces shared by the partition writer and the read-back: the accepted
// NAND geometries and the bad-block walk that both follow, so that the
// read-back visits exactly the pages the writer wrote.
#ifndef UPGRADE_NAND_WALK_H_
#define UPGRADE_NAND_WALK_H_

#include <fcntl.h>
#include <stdint.h>

#include "platform/fd.h"
#include "platform/platform.h"

namespace upgrade {

// The largest page of the accepted geometries.
constexpr uint32_t kMaxPageSize = 4096;
// Transfers between flash or image and memory move up to this many bytes at
// once (a whole number of every accepted page size), so that a payload costs
// few system calls; nothing is allocated per page or per job.
constexpr uint32_t kChunkSize = 64 * 1024;

// True for the (oobsize, writesize) pairs the writer handles. An erase
// block size of 0 is refused too: the walk divides by it.
bool geometry_accepted(const platform::MtdInfo& info);

// Opens the MTD device at `path` read-write and reads its geometry:
// 0, or the code of the failing step after its message (2 the device cannot
// be opened, 3 MEMGETINFO failed, 4 the geometry is not accepted), with the
// device closed again. A read-only open fails with 2 too where the
// read-write one would: on a directory and on a partition that is not
// writeable.
int open_nand_device(const char* path, platform::UniqueFd* device, platform::MtdInfo* info,
                     int access = O_RDWR);

// The bad blocks a walk stepped over are kept, the first kWalkBadBlocks of
// them, for the install journal and the pre-flight check.
constexpr int kWalkBadBlocks = 64;

// Position of one walk over a partition.
struct BlockWalk {
  uint64_t block;                // B: the erase block size
  uint64_t write;                // W: device offset of the next page
  uint64_t block_start;          // S: start of the block tested last
  bool have_block;               // S has been set
  uint32_t bad_count;            // bad blocks stepped over
  uint64_t bad[kWalkBadBlocks];  // their device offsets, in walk order
};

void walk_start(BlockWalk* walk, uint32_t block_size);

// True when every byte of a page's data is 0xFF. The writer leaves such a
// page erased instead of programming it: a page programmed with 0xFF is no
// longer erased for the flash controller (its ECC bytes are written), and a
// file system that later writes into that free space would program it twice.
bool page_is_erased(const unsigned char* data, uint32_t length);

// Moves walk->write past bad blocks before a page is transferred there.
// Returns 0, or the negative result of the failing bad-block query.
int walk_skip_bad(int fd, BlockWalk* walk);

}  // namespace upgrade

#endif  // UPGRADE_NAND_WALK_H_
