// Moving environment copies between memory and the two MTD devices: the
// store's flash I/O. Private to env/: the load and the variable operations
// reach the flash only through env_flash_io, and nothing outside env/
// includes this header. All of it works on the process-wide store
// (env/env_store.h): its device table, current device, image and flag scheme.
#ifndef ENV_ENV_FLASH_H_
#define ENV_ENV_FLASH_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// 0 for a good block (always on a device that is not NAND), positive for a
// bad one, negative when the mark cannot be read.
int env_block_is_bad(int fd, uint8_t flash_type, int64_t* block_start);
// Reads `count` bytes of the copy region from `offset`, skipping bad blocks
// (on NAND in blocks of the device's own erase size): `count`; -2, without a
// message, when the range has too few good blocks for them; or -1.
int env_read_range(int device, int fd, void* buffer, size_t count, off_t offset,
                   uint8_t flash_type);
// Erases and rewrites the blocks that cover `count` bytes at `offset`, keeping
// the rest of each block: the bytes of the blocks written, or negative. On
// NAND only the good blocks that take the copy are erased and written;
// nothing is erased when the range has too few good blocks for it.
int env_write_range(int device, int fd, const void* buffer, size_t count, off_t offset,
                    uint8_t flash_type);
// Writes the obsolete flag byte at `offset` without an erase.
int env_mark_obsolete(int device, int fd, off_t offset);
// Updates the image's flag byte and writes the image to device `target`.
int env_write_copy(int current_fd, int target_fd, int target);
// Reads the current device's copy into the image and learns its flash type
// and erase size: 0, 1 when its range has too few good blocks to hold a
// copy (said on standard error; the device holds no copy), or -1.
int env_read_copy(int fd);
// Reads the copy of `device` (whose type the load learned) into `buffer`,
// without a message about too few good blocks: 0, 1 (no copy), or -1.
int env_read_device_copy(int device, unsigned char* buffer);
// O_RDONLY: reads the current device into the image (0, 1 when the device
// holds no copy, or -1). O_RDWR: writes the image to the other device, then
// (only when that succeeded) to the current one: 0 or -1.
int env_flash_io(int mode);

#endif  // ENV_ENV_FLASH_H_
