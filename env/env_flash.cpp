// Moving environment copies between memory and the two MTD devices: reads
// that skip bad NAND blocks, block-wise rewrites that keep the bytes of the
// block outside the copy, and the flag byte of the copies.
#include "env/env_flash.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/text.h"
#include "env/env.h"
#include "env/env_store.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace {

// Start of the block that holds `offset` (the erase size is a power of two).
int64_t block_of(int64_t offset, uint32_t erase_size) {
  // For a power of two the negated size is a mask that clears the low bits: 0x90000 with 0x80000
  // blocks gives 0x80000. The size is widened before it is negated, otherwise the mask would have
  // only 32 bits.
  return offset & -static_cast<int64_t>(erase_size);
}

// The blocks a NAND copy of `device` lies in: the device's own erase size
// (as it reported it when the copy was read), and the range the copy must
// lie within, [start, top). The range is the configured one (erase size
// times sector count); a device block larger than that range is the range.
// Without a usable erase size from the device, the configured one.
struct CopyRange {
  uint32_t block_size;
  int64_t start;
  int64_t top;
};

CopyRange copy_range(const EnvDevice& dev, uint32_t device_block) {
  CopyRange r;
  const bool usable = device_block != 0 && (device_block & (device_block - 1)) == 0;
  r.block_size = usable ? device_block : dev.erase_size;
  r.start = block_of(dev.offset, dev.erase_size);
  r.top = r.start + static_cast<int64_t>(dev.sector_count) * dev.erase_size;
  if (r.block_size > r.top - r.start) {
    r.start = block_of(dev.offset, r.block_size);
    r.top = r.start + r.block_size;
  }
  return r;
}

CopyRange store_range(int device) {
  const EnvStore& store = env_store();
  return copy_range(store.devices[device], store.block_sizes[device]);
}

// A run of consecutive good blocks that holds part of a copy.
struct BlockRun {
  int64_t start;
  int64_t length;
};
// More runs than this (a range of small blocks with many bad ones among
// them) are taken as too few good blocks.
constexpr int kMostRuns = 16;

// The good blocks, from the block that holds `offset`, that a copy of
// `count` bytes written there takes, grouped into runs. 1 when they are
// found, 0 when the range ends first (nothing is asked past its top),
// negative when a bad-block query fails.
int plan_runs(int fd, const CopyRange& range, int64_t offset, int64_t count, BlockRun* runs,
              int* run_count) {
  const int64_t bs = range.block_size;
  int64_t first = block_of(offset, range.block_size);
  int64_t blocks_left = (offset - first + count + bs - 1) / bs;
  *run_count = 0;
  for (int64_t block = first; blocks_left > 0; block += bs) {
    if (block + bs > range.top) return 0;
    int bad = env_block_is_bad(fd, platform::kMtdNandFlash, &block);
    if (bad < 0) return bad;
    if (bad > 0) continue;
    BlockRun* last = *run_count == 0 ? nullptr : &runs[*run_count - 1];
    if (last != nullptr && last->start + last->length == block) {
      last->length += bs;
    } else {
      if (*run_count == kMostRuns) return 0;
      runs[(*run_count)++] = BlockRun{block, bs};
    }
    --blocks_left;
  }
  return 1;
}

// Reads `length` bytes at `position` of a good block into `out`.
int read_at(const EnvDevice& dev, int fd, int64_t position, unsigned char* out, int64_t length) {
  platform::Platform& p = platform::current();
  if (length <= 0) return 0;
  if (p.lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0 ||
      p.read(fd, out, static_cast<size_t>(length)) != length) {
    fprintf(stderr, "Read error on %s: %s\n", dev.name, strerror(errno));
    return -1;
  }
  return 0;
}

// NAND: erases and programs only the good blocks that hold the copy, each
// run of consecutive good blocks in one erase and one write; the range's
// other blocks are left as they are. Where the copy fills a block only in
// part, the rest of that block is read first and written back.
int write_nand_blocks(int device, int fd, const void* buffer, size_t count, off_t offset) {
  const EnvDevice& dev = env_store().devices[device];
  platform::Platform& p = platform::current();
  const CopyRange range = store_range(device);
  BlockRun runs[kMostRuns];
  int run_count = 0;
  const int placed = plan_runs(fd, range, offset, static_cast<int64_t>(count), runs, &run_count);
  if (placed < 0) return placed;
  if (placed == 0) {
    fputs("End of range reached, aborting\n", stderr);
    return -1;
  }

  int64_t total = 0;
  for (int i = 0; i < run_count; ++i) total += runs[i].length;
  const int64_t seek = offset - block_of(offset, range.block_size);
  const int64_t end = seek + static_cast<int64_t>(count);
  EnvBuffer scratch;
  const unsigned char* data = static_cast<const unsigned char*>(buffer);
  if (total > static_cast<int64_t>(count)) {
    scratch.reset(static_cast<unsigned char*>(malloc(static_cast<size_t>(total))));
    if (!scratch) {
      fprintf(stderr, "Cannot malloc %u bytes: %s\n", static_cast<unsigned>(total),
              strerror(errno));
      return -1;
    }
    // The head of the first block and the tail of the last one stay.
    const BlockRun& last = runs[run_count - 1];
    if (read_at(dev, fd, runs[0].start, scratch.get(), seek) != 0 ||
        read_at(dev, fd, last.start + last.length - (total - end), scratch.get() + end,
                total - end) != 0) {
      return -1;
    }
    memcpy(scratch.get() + seek, buffer, count);
    data = scratch.get();
  }

  int64_t processed = 0;
  for (int i = 0; i < run_count; ++i) {
    const uint32_t start = static_cast<uint32_t>(runs[i].start);
    const uint32_t length = static_cast<uint32_t>(runs[i].length);
    p.mtd_unlock(fd, start, length);  // write protection may not apply
    if (p.mtd_erase(fd, start, length) != 0) {
      fprintf(stderr, "MTD erase error on %s: %s\n", dev.name, strerror(errno));
      return -1;
    }
    if (p.lseek(fd, static_cast<off_t>(runs[i].start), SEEK_SET) < 0) {
      fprintf(stderr, "Seek error on %s: %s\n", dev.name, strerror(errno));
      return -1;
    }
    if (p.write(fd, data + processed, length) != static_cast<ssize_t>(length)) {
      fprintf(stderr, "Write error on %s: %s\n", dev.name, strerror(errno));
      return -1;
    }
    p.sync();
    p.mtd_lock(fd, start, length);
    processed += runs[i].length;
  }
  return static_cast<int>(processed);
}

}  // namespace

int env_block_is_bad(int fd, uint8_t flash_type, int64_t* block_start) {
  // Only this NAND type is asked for marks. `block_start` is only read here; moving on to the next
  // block is up to the caller.
  if (flash_type != platform::kMtdNandFlash) return 0;
  int result = platform::current().mtd_get_bad_block(fd, *block_start);
  if (result < 0) {
    perror("Cannot read bad block mark");
    return result;
  }
  return result > 0 ? result : 0;
}

int env_read_range(int device, int fd, void* buffer, size_t count, off_t offset,
                   uint8_t flash_type) {
  const EnvDevice& dev = env_store().devices[device];
  platform::Platform& p = platform::current();
  unsigned char* out = static_cast<unsigned char*>(buffer);
  int64_t block_length;
  int64_t top;
  int64_t block_start;
  int64_t read_length = static_cast<int64_t>(count);
  if (flash_type == platform::kMtdNandFlash) {
    const CopyRange range = store_range(device);
    block_length = range.block_size;
    top = range.top;
    block_start = block_of(offset, range.block_size);
  } else {
    block_length = 0;
    top = static_cast<int64_t>(offset) + static_cast<int64_t>(count);
    block_start = block_of(offset, dev.erase_size);
  }
  int64_t block_seek = offset - block_start;
  if (block_length != 0 && read_length > block_length - block_seek) {
    read_length = block_length - block_seek;
  }

  int64_t processed = 0;
  const int64_t total = static_cast<int64_t>(count);
  while (processed < total) {
    // The range is tested first: nothing is asked about blocks past it.
    if (block_start + block_seek + read_length > top) return -2;
    int bad = env_block_is_bad(fd, flash_type, &block_start);
    if (bad < 0) return -1;
    if (bad > 0) {
      block_start += block_length;
      continue;
    }
    if (p.lseek(fd, static_cast<off_t>(block_start + block_seek), SEEK_SET) < 0 ||
        p.read(fd, out + processed, static_cast<size_t>(read_length)) != read_length) {
      fprintf(stderr, "Read error on %s: %s\n", dev.name, strerror(errno));
      return -1;
    }
    processed += read_length;
    read_length = total - processed;
    if (read_length > block_length) read_length = block_length;
    block_seek = 0;
    block_start += block_length;
  }
  return static_cast<int>(processed);
}

int env_write_range(int device, int fd, const void* buffer, size_t count, off_t offset,
                    uint8_t flash_type) {
  if (flash_type == platform::kMtdNandFlash) {
    return write_nand_blocks(device, fd, buffer, count, offset);
  }
  // NOR: the range is erased and rewritten whole, the bytes outside the copy
  // read first and written back.
  const EnvDevice& dev = env_store().devices[device];
  platform::Platform& p = platform::current();
  const int64_t block_size = dev.erase_size;
  const int64_t top = store_range(device).top;
  const int64_t erase_offset = block_of(offset, dev.erase_size);
  const int64_t erase_length = top - erase_offset;
  int64_t block_start = erase_offset;
  const int64_t block_seek = offset - erase_offset;
  const int64_t write_total =
      block_of(block_seek + static_cast<int64_t>(count) + block_size - 1, dev.erase_size);

  EnvBuffer scratch;
  const unsigned char* data = static_cast<const unsigned char*>(buffer);
  if (write_total > static_cast<int64_t>(count)) {
    // The copy does not fill whole blocks: rewrite the rest of each block as
    // it is now. The buffer is never smaller than what is read into it.
    int64_t scratch_size = erase_length > write_total ? erase_length : write_total;
    scratch.reset(static_cast<unsigned char*>(malloc(static_cast<size_t>(scratch_size))));
    if (!scratch) {
      fprintf(stderr, "Cannot malloc %u bytes: %s\n", static_cast<unsigned>(erase_length),
              strerror(errno));
      return -1;
    }
    const int got = env_read_range(device, fd, scratch.get(), static_cast<size_t>(write_total),
                                   static_cast<off_t>(erase_offset), flash_type);
    if (got != write_total) {
      if (got == -2) fputs("Too few good blocks within range\n", stderr);
      return -1;
    }
    memcpy(scratch.get() + block_seek, buffer, count);
    data = scratch.get();
  }

  const int64_t erase_unit = erase_length;
  int64_t processed = 0;
  while (processed < write_total) {
    int bad = env_block_is_bad(fd, flash_type, &block_start);
    if (bad < 0) return bad;
    if (block_start + erase_unit > top) {
      fputs("End of range reached, aborting\n", stderr);
      return -1;
    }
    if (bad > 0) {
      block_start += block_size;
      continue;
    }
    const uint32_t start = static_cast<uint32_t>(block_start);
    const uint32_t length = static_cast<uint32_t>(erase_unit);
    p.mtd_unlock(fd, start, length);  // write protection may not apply
    if (p.mtd_erase(fd, start, length) != 0) {
      fprintf(stderr, "MTD erase error on %s: %s\n", dev.name, strerror(errno));
      return -1;
    }
    if (p.lseek(fd, static_cast<off_t>(block_start), SEEK_SET) < 0) {
      fprintf(stderr, "Seek error on %s: %s\n", dev.name, strerror(errno));
      return -1;
    }
    if (p.write(fd, data + processed, static_cast<size_t>(erase_unit)) != erase_unit) {
      fprintf(stderr, "Write error on %s: %s\n", dev.name, strerror(errno));
      return -1;
    }
    p.sync();
    p.mtd_lock(fd, start, length);
    processed += block_size;
    block_start += block_size;
  }
  return static_cast<int>(processed);
}

int env_mark_obsolete(int device, int fd, off_t offset) {
  const EnvDevice& dev = env_store().devices[device];
  platform::Platform& p = platform::current();
  off_t position = p.lseek(fd, offset, SEEK_SET);
  if (position < 0) {
    fprintf(stderr, "Cannot seek to set the flag on %s \n", dev.name);
    return static_cast<int>(position);
  }
  const unsigned char obsolete = obsolete_flag;
  // Going from active (1) to obsolete (0) only clears a bit, which flash can do without an erase.
  ssize_t written = p.write(fd, &obsolete, 1);
  if (written < 0) perror("Could not set obsolete flag");
  return static_cast<int>(written);
}

int env_write_copy(int current_fd, int target_fd, int target) {
  EnvStore& store = env_store();
  // The flag is a byte of the image itself, so it has to be changed before the image is written.
  // An unknown scheme returns before either device is touched.
  switch (store.flag_scheme) {
    case kFlagSchemeNone:
      break;
    case kFlagSchemeBoolean:
      *store.flag = active_flag;
      break;
    case kFlagSchemeIncremental:
      *store.flag = static_cast<unsigned char>(*store.flag + 1);
      break;
    default:
      fprintf(stderr, "Unimplemented flash scheme %u \n", static_cast<unsigned>(store.flag_scheme));
      return -1;
  }
  const EnvDevice& current = store.devices[store.current_device];
  const EnvDevice& dev = store.devices[target];
  // The target's flash type must have been learned by an earlier env_read_copy of that device,
  // since it decides how bad blocks and erases are handled.
  int result = env_write_range(target, target_fd, store.image.get(), current.env_size, dev.offset,
                               dev.flash_type);
  if (result < 0) return result;
  // The old copy is marked only after the target holds the new one; marking first could leave no
  // active copy if the write failed. The result is not passed on, so a failed mark is reported but
  // does not fail the call.
  if (store.flag_scheme == kFlagSchemeBoolean) {
    env_mark_obsolete(store.current_device, current_fd,
                      static_cast<off_t>(current.offset) + kEnvFlagOffset);
  }
  return 0;
}

int env_read_copy(int fd) {
  EnvStore& store = env_store();
  EnvDevice& dev = store.devices[store.current_device];
  platform::MtdInfo info;
  memset(&info, 0, sizeof info);
  if (platform::current().mtd_get_info(fd, &info) != 0) {
    perror("Cannot get MTD information");
    return -1;
  }
  if (info.type != platform::kMtdNorFlash && info.type != platform::kMtdNandFlash) {
    fprintf(stderr, "Unsupported flash type %u\n", static_cast<unsigned>(info.type));
    return -1;
  }
  dev.flash_type = info.type;
  store.block_sizes[store.current_device] = info.erasesize;
  int got = env_read_range(store.current_device, fd, store.image.get(), dev.env_size, dev.offset,
                           dev.flash_type);
  if (got == -2) {
    // As the boot loader reads it: a range without enough good blocks
    // holds no copy.
    fputs("Too few good blocks within range\n", stderr);
    return 1;
  }
  return got == static_cast<int>(dev.env_size) ? 0 : -1;
}

int env_read_device_copy(int device, unsigned char* buffer) {
  EnvStore& store = env_store();
  const EnvDevice& dev = store.devices[device];
  platform::Platform& p = platform::current();
  platform::UniqueFd fd(p.open(dev.name, O_RDONLY, 0));
  if (!fd.valid()) {
    fprintf(stderr, "Can't open %s: %s\n", dev.name, strerror(errno));
    return -1;
  }
  const int got =
      env_read_range(device, fd.get(), buffer, dev.env_size, dev.offset, dev.flash_type);
  if (got == -2) return 1;
  return got == static_cast<int>(dev.env_size) ? 0 : -1;
}

int env_copy_writable(int copy, EnvCopyBlocks* out) {
  if (copy < 0 || copy > 1 || out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  const EnvDevice& dev = env_store().devices[copy];
  if (dev.name[0] == '\0' || dev.erase_size == 0) {
    fputs("Error: environment devices not configured\n", stderr);
    return -1;
  }
  copy_text(out->device, sizeof(out->device), dev.name);
  platform::Platform& p = platform::current();
  platform::UniqueFd fd(p.open(dev.name, O_RDONLY, 0));
  if (!fd.valid()) {
    fprintf(stderr, "Can't open %s: %s\n", dev.name, strerror(errno));
    return -1;
  }
  platform::MtdInfo info;
  memset(&info, 0, sizeof info);
  if (p.mtd_get_info(fd.get(), &info) != 0) {
    perror("Cannot get MTD information");
    return -1;
  }
  const bool nand = info.type == platform::kMtdNandFlash;
  const CopyRange range = copy_range(dev, nand ? info.erasesize : 0);
  out->range_start = static_cast<uint32_t>(range.start);
  out->range_size = static_cast<uint32_t>(range.top - range.start);
  out->block_size = range.block_size;
  if (!nand) {
    // NOR has no bad blocks: the copy lies at its offset.
    out->writable = dev.offset + static_cast<int64_t>(dev.env_size) <= range.top;
    return 0;
  }
  for (int64_t block = range.start; block + range.block_size <= range.top;
       block += range.block_size) {
    int bad = env_block_is_bad(fd.get(), platform::kMtdNandFlash, &block);
    if (bad < 0) return -1;
    if (bad == 0) continue;
    if (out->bad_count < kEnvBadBlocksListed)
      out->bad[out->bad_count] = static_cast<uint32_t>(block);
    ++out->bad_count;
  }
  BlockRun runs[kMostRuns];
  int run_count = 0;
  const int placed =
      plan_runs(fd.get(), range, dev.offset, static_cast<int64_t>(dev.env_size), runs, &run_count);
  if (placed < 0) return -1;
  out->writable = placed == 1;
  return 0;
}

int env_flash_io(int mode) {
  EnvStore& store = env_store();
  platform::Platform& p = platform::current();
  const int current = store.current_device;
  const bool read_write = (mode & O_ACCMODE) == O_RDWR;
  platform::UniqueFd fd(p.open(store.devices[current].name, read_write ? O_RDWR : O_RDONLY, 0));
  if (!fd.valid()) {
    fprintf(stderr, "Can't open %s: %s\n", store.devices[current].name, strerror(errno));
    return -1;
  }

  int result;
  if (read_write) {
    // There are two devices, 0 and 1, so this is the other one.
    const int target = 1 - current;
    platform::UniqueFd target_fd(p.open(store.devices[target].name, O_RDWR, 0));
    if (!target_fd.valid()) {
      fprintf(stderr, "Can't open %s: %s\n", store.devices[target].name, strerror(errno));
      result = -1;
    } else {
      // The copy in use is rewritten only once the other one holds the new
      // environment: when the other copy cannot be written (reported by its
      // own messages), the copy in use and its flag stay as they are.
      const uint8_t flag_before = *store.flag;
      result = env_write_copy(fd.get(), target_fd.get(), target);
      if (result < 0) {
        *store.flag = flag_before;
        result = -1;
      } else {
        // The same image goes to the current device with its flag updated once more. In the
        // incremental scheme a flag of 5 is written as 6 to the other copy and 7 to this one.
        result = env_write_copy(fd.get(), fd.get(), current);
      }
      // Closed explicitly so that an error reported at close fails the operation even when both
      // writes succeeded.
      if (target_fd.close() != 0) {
        fprintf(stderr, "I/O error on %s: %s\n", store.devices[target].name, strerror(errno));
        result = -1;
      }
    }
  } else {
    result = env_read_copy(fd.get());
  }

  if (fd.close() != 0) {
    fprintf(stderr, "I/O error on %s: %s\n", store.devices[current].name, strerror(errno));
    return -1;
  }
  return result;
}
