// The walk of one payload over its partition, shared by the writer and the
// pre-flight check: pages taken from the image piece by piece (each piece
// proven equal to the verified one before any page of it is used), the
// bad-block walk, and one of two page sinks: one that programs the pages,
// one that only counts them.
#ifndef UPGRADE_PAYLOAD_WALK_H_
#define UPGRADE_PAYLOAD_WALK_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <memory>

#include "image/image_file.h"
#include "platform/platform.h"
#include "upgrade/nand_walk.h"
#include "upgrade/upgrade.h"

namespace upgrade {

// What becomes of the payload's pages.
enum class PageSink {
  kProgram,  // programmed (pages of all 0xFF left erased), as the writer does
  kCount,    // counted, as the pre-flight check does; nothing is written
};

// A payload read once, in order, as it arrives (an image read as a stream):
// each read returns the next `length` bytes of the payload (fewer when the
// source ended), or -1 when it failed.
class PayloadReader {
 public:
  virtual ssize_t read(unsigned char* out, size_t length) = 0;

 protected:
  ~PayloadReader() = default;
};

// Where the pages come from.
struct PayloadSource {
  const ImageFile* image = nullptr;
  int slot = -1;
  uint64_t offset = 0;  // the payload's offset in the image
  uint32_t size = 0;
  uint32_t page = 0;  // the device's page size
  // A payload read whole and proven beforehand (hold_payload): pages are
  // served from it, the image is not read again.
  std::unique_ptr<unsigned char[]> held;
  size_t held_length = 0;
  // A payload taken from a reader piece by piece instead of the image.
  PayloadReader* reader = nullptr;
};

// Reads the whole payload into memory piece by piece, each proven before
// the next is read: 0 (the bytes that arrived are held; fewer at the end of
// the file), -1 when a read failed, or kImageChanged.
int hold_payload(PayloadSource* source);

// What the walk did.
struct WalkTally {
  uint64_t pages = 0;  // pages the payload covered (programmed or left erased)
  uint64_t pages_programmed = 0;
  uint64_t pages_left_erased = 0;  // of them, pages of all-0xFF data left erased
  uint64_t end = 0;                // device offset after the last page
  uint32_t bad_count = 0;
  uint64_t bad[kWalkBadBlocks] = {};
};

// Walks the payload of `job` over the device open at `device` (geometry
// `info`) into `sink`. With `read_pages` false (counting only) the image is
// not read and no page counts as erased. The writer's codes: 0, 8 (a
// bad-block query failed), 9 (a read of the image came up short), 10 (a
// page program failed, or the walk ran past the device's end), 11 (the
// payload was only partly written), or kImageChanged. With PageSink::kProgram
// the writer's messages are printed (and the bad-block failure on `trace`).
int walk_payload(PayloadSource* source, const UpdateJob& job, int device,
                 const platform::MtdInfo& info, PageSink sink, bool read_pages, FILE* trace,
                 WalkTally* tally);

}  // namespace upgrade

#endif  // UPGRADE_PAYLOAD_WALK_H_
