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

// End of the blocks within which the copy of `device` must lie.
int64_t top_of_range(const EnvDevice& device) {
  // Counted from the start of the block, not from the copy: offset 0 with one 0x80000 block ends
  // at 0x80000. Blocks skipped as bad use up this range.
  return block_of(device.offset, device.erase_size) +
         static_cast<int64_t>(device.sector_count) * device.erase_size;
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
  int64_t block_start = block_of(offset, dev.erase_size);
  int64_t block_seek = offset - block_start;
  int64_t block_length;
  int64_t top;
  int64_t read_length;
  if (flash_type == platform::kMtdNandFlash) {
    block_length = dev.erase_size;
    top = top_of_range(dev);
    read_length = static_cast<int64_t>(count);
    // The first read stops at the end of its block, so that each block's mark is checked before
    // its bytes are read.
    if (read_length > block_length - block_seek) read_length = block_length - block_seek;
  } else {
    // Other flash is read in one piece: `read_length` is the whole count and the loop runs once,
    // so the zero block length is not used to step on.
    block_length = 0;
    top = static_cast<int64_t>(offset) + static_cast<int64_t>(count);
    read_length = static_cast<int64_t>(count);
  }

  int64_t processed = 0;
  const int64_t total = static_cast<int64_t>(count);
  while (processed < total) {
    int bad = env_block_is_bad(fd, flash_type, &block_start);
    if (bad < 0) return -1;
    // Tested before a bad block is skipped and again for the next one, so skipping cannot lead
    // past the range. With a single block in the range, a bad one moves the start to `top` and the
    // next pass fails here.
    if (block_start + block_seek + read_length > top) {
      fputs("Too few good blocks within range\n", stderr);
      return -1;
    }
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
    // After the first piece, reads start at a block's beginning and take at most one block.
    // 0xA0000 bytes from 0x20000 in 0x80000 blocks come as 0x60000 and then 0x40000.
    if (read_length > block_length) read_length = block_length;
    block_seek = 0;
    block_start += block_length;
  }
  return static_cast<int>(processed);
}

int env_write_range(int device, int fd, const void* buffer, size_t count, off_t offset,
                    uint8_t flash_type) {
  const EnvDevice& dev = env_store().devices[device];
  platform::Platform& p = platform::current();
  const int64_t block_size = dev.erase_size;
  const int64_t top = top_of_range(dev);
  const int64_t erase_offset = block_of(offset, dev.erase_size);
  const int64_t erase_length = top - erase_offset;
  int64_t block_start = erase_offset;
  const int64_t block_seek = offset - erase_offset;
  // Rounds the end of the data up to whole blocks: 0x40000 bytes at offset 0 with 0x80000 blocks
  // give 0x80000, so the half behind the copy has to be saved and written back.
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
    // Must come before the first erase, which destroys the bytes to be kept. Bad blocks are
    // skipped by the same rule as in the loop below, so the saved bytes go back to the blocks they
    // came from.
    if (env_read_range(device, fd, scratch.get(), static_cast<size_t>(write_total),
                       static_cast<off_t>(erase_offset), flash_type) != write_total) {
      return -1;
    }
    memcpy(scratch.get() + block_seek, buffer, count);
    data = scratch.get();
  }

  // NAND is erased block by block so that bad blocks can be skipped.
  const int64_t erase_unit = flash_type == platform::kMtdNandFlash ? block_size : erase_length;
  int64_t processed = 0;
  while (processed < write_total) {
    int bad = env_block_is_bad(fd, flash_type, &block_start);
    if (bad < 0) return bad;
    // Checked before the erase, so that no block beyond the copy's range is touched.
    if (block_start + erase_unit > top) {
      fputs("End of range reached, aborting\n", stderr);
      return -1;
    }
    if (bad > 0) {
      // `processed` stays as it is, so the same data goes to the next good block.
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
    // The read into `scratch` or the previous write has moved the file position, and the erase
    // works on addresses of its own, so the position is set for each block.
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
  // Stored in the device table because env_write_copy relies on it later; only the current
  // device's entry is filled, so each device has to be current for one read.
  dev.flash_type = info.type;
  int got = env_read_range(store.current_device, fd, store.image.get(), dev.env_size, dev.offset,
                           dev.flash_type);
  return got == static_cast<int>(dev.env_size) ? 0 : -1;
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
