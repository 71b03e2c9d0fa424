/*
 * Keeps MTD devices as byte arrays in memory and hands file calls on other paths or descriptors to
 * HostRootPlatform. open() ties a new descriptor to a device and a position, and later calls look
 * it up with find() or request_target(). Both kinds of read meet in device_read() and both kinds
 * of write in device_write(), where bad blocks, armed faults and page counters take effect.
 * Descriptors of one device share its data and counters but not their positions.
 */
#include "tests/support/memory_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace testsupport {

namespace {

// The errno of MEMLOCK/MEMUNLOCK on NAND: the kernel's internal ENOTSUPP,
// which reaches user space as it is.
constexpr int kEnotsupp = 524;

}  // namespace

// bad_blocks holds block indexes, not offsets: with blocks of 0x20000 bytes, offset 0x5FFFF falls
// in block 2. The test of erasesize comes first because it is the divisor.
bool MemoryDevice::block_is_bad(uint64_t offset) const {
  return info.erasesize != 0 && bad_blocks.count(static_cast<uint32_t>(offset / info.erasesize));
}

namespace {

// The pages a transfer of `count` bytes (> 0) at `offset` touches.
int pages_of(uint64_t offset, size_t count, uint32_t page) {
  // Subtracting page indexes counts partly covered pages at both ends: 100 bytes at 2000 end at
  // byte 2099, so with pages of 2048 the result is 1 - 0 + 1 = 2.
  return static_cast<int>((offset + count - 1) / page - offset / page + 1);
}

// Whether a transfer meets no bad block and no armed fault (the page
// counter now at `counter`, the fault at `at`): then it moves in one piece,
// with the same counts as page by page.
bool plain_transfer(const MemoryDevice& d, uint64_t offset, size_t count, int pages, int counter,
                    int at) {
  // An unarmed fault is -1 and stays below the window. With the counter at 5 and 3 pages, a fault
  // at 7 forces the page loop, while one at 8 is left for a later transfer.
  if (at >= counter && at < counter + pages) return false;
  if (d.bad_blocks.empty() || d.info.erasesize == 0) return true;
  // The set is sorted, so the first bad block at or after the start decides: for a transfer within
  // block 1 and bad blocks 0 and 3 this finds 3, which lies past the end.
  auto bad = d.bad_blocks.lower_bound(static_cast<uint32_t>(offset / d.info.erasesize));
  return bad == d.bad_blocks.end() || *bad > (offset + count - 1) / d.info.erasesize;
}

}  // namespace

// Adding a path again resets its geometry and contents but keeps its bad blocks, armed faults,
// subpage and counters. The reference stays valid when more devices are added, as a std::map does
// not move its entries.
MemoryDevice& MemoryPlatform::add_device(const std::string& path, uint32_t blocks, uint32_t page,
                                         uint32_t oob, uint32_t block) {
  MemoryDevice& d = devices[path];
  d.info = platform::MtdInfo{};
  d.info.type = platform::kMtdNandFlash;
  d.info.flags = platform::kMtdWriteable;
  d.info.size = blocks * block;
  d.info.erasesize = block;
  d.info.writesize = page;
  d.info.oobsize = oob;
  d.data.assign(d.info.size, kUnerasedFill);
  return d;
}

MemoryPlatform::OpenDevice* MemoryPlatform::find(int fd) {
  auto it = open_.find(fd);
  return it == open_.end() ? nullptr : &it->second;
}

int MemoryPlatform::open(const char* path, int flags, mode_t mode) {
  auto it = devices.find(path);
  if (it == devices.end()) return HostRootPlatform::open(path, flags, mode);
  int fd = next_fd_++;
  // Only the access mode is kept of the flags; the transfers and request_target() check it later.
  // The pointer relies on the entry staying in devices while the descriptor is open.
  open_[fd] = {&it->second, flags & O_ACCMODE, 0};
  return fd;
}

int MemoryPlatform::close(int fd) {
  if (open_.erase(fd) != 0) return 0;
  return HostRootPlatform::close(fd);
}

ssize_t MemoryPlatform::device_read(OpenDevice& open, void* buffer, size_t count, off_t position) {
  if (open.access == O_WRONLY || position < 0) {
    errno = open.access == O_WRONLY ? EBADF : EINVAL;
    return -1;
  }
  const uint64_t offset = static_cast<uint64_t>(position);
  MemoryDevice& d = *open.device;
  // Reading at the end returns 0, like the end of a file, and a read across it is shortened.
  // device_write() reports ENOSPC at the same place.
  if (offset >= d.data.size()) return 0;
  count = std::min<size_t>(count, d.data.size() - offset);
  const uint32_t page = d.page();
  unsigned char* out = static_cast<unsigned char*>(buffer);
  if (count == 0) return 0;
  const int pages = pages_of(offset, count, page);
  // The single copy must also give way to an armed flip, which plain_transfer() is not told about
  // here.
  if (plain_transfer(d, offset, count, pages, d.reads, d.fail_read_at) &&
      !(d.flip_read_at >= d.reads && d.flip_read_at < d.reads + pages)) {
    memcpy(out, d.data.data() + offset, count);
    d.reads += pages;
    return static_cast<ssize_t>(count);
  }
  for (size_t done = 0; done < count;) {
    uint64_t at = offset + done;
    uint64_t page_start = at / page * page;
    // Stops at the page end, so that each round is one counted page: from 3000 with pages of 2048,
    // the first piece is 4096 - 3000 = 1096 bytes.
    size_t n = std::min<size_t>(count - done, page_start + page - at);
    // The counter moves before the fault is checked, so a failed page counts too and a repeated
    // call starts past the fault. Pages copied earlier remain in the buffer although the call
    // returns -1.
    int index = d.reads++;
    if (index == d.fail_read_at) {
      errno = EIO;
      return -1;
    }
    if (d.block_is_bad(at)) {
      memset(out + done, kBadBlockFill, n);
    } else {
      memcpy(out + done, d.data.data() + at, n);
    }
    uint64_t flipped = page_start + page / 2;
    // The flip shows only if this piece covers the middle of the page, byte 1024 of 2048. Reading
    // just the first 512 bytes passes the armed index with the data unchanged.
    if (index == d.flip_read_at && flipped >= at && flipped < at + n) {
      out[done + (flipped - at)] ^= 0x10;
    }
    done += n;
  }
  return static_cast<ssize_t>(count);
}

ssize_t MemoryPlatform::device_write(OpenDevice& open, const void* buffer, size_t count,
                                     off_t position) {
  if (open.access == O_RDONLY || position < 0) {
    errno = open.access == O_RDONLY ? EBADF : EINVAL;
    return -1;
  }
  const uint64_t offset = static_cast<uint64_t>(position);
  MemoryDevice& d = *open.device;
  if (offset >= d.data.size()) {
    errno = ENOSPC;
    return -1;
  }
  count = std::min<size_t>(count, d.data.size() - offset);
  if (count == 0) return 0;
  const uint32_t page = d.page();
  const uint32_t unit = d.nand() && d.subpage != 0 ? d.subpage : page;
  // The count checked is the one already cut at the device end. With a subpage of 512, 1024 bytes
  // at 512 are accepted and 1024 bytes at 100 are refused.
  if (offset % unit != 0 || count % unit != 0) {
    errno = EINVAL;
    return -1;
  }
  // Page by page; a failing page fails the whole call, the pages before it
  // stay programmed.
  const unsigned char* in = static_cast<const unsigned char*>(buffer);
  const int pages = pages_of(offset, count, page);
  if (plain_transfer(d, offset, count, pages, d.writes, d.fail_write_at)) {
    // Programming only clears bits (a word at a time: the sanitizers check
    // each access).
    unsigned char* cell = d.data.data() + offset;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= count; i += sizeof(uint64_t)) {
      uint64_t now;
      uint64_t programmed;
      memcpy(&now, cell + i, sizeof now);
      memcpy(&programmed, in + i, sizeof programmed);
      // An erased 0xFF takes the new byte as it is, while the unerased fill keeps its zeros: 0xA5
      // written with 0x3C becomes 0x24.
      now &= programmed;
      memcpy(cell + i, &now, sizeof now);
    }
    for (; i < count; ++i) cell[i] &= in[i];
    d.writes += pages;
    return static_cast<ssize_t>(count);
  }
  for (size_t done = 0; done < count;) {
    uint64_t at = offset + done;
    size_t n = std::min<size_t>(count - done, at / page * page + page - at);
    // Compares the index before the increment: with writes at 0 and the fault at 2, a write of
    // four pages programs two, then fails and leaves writes at 3.
    if (d.writes++ == d.fail_write_at) {
      errno = EIO;
      return -1;
    }
    if (d.block_is_bad(at)) {
      ++d.bad_block_writes;
    } else {
      // Programming only clears bits.
      for (size_t i = 0; i < n; ++i) d.data[at + i] &= in[done + i];
    }
    done += n;
  }
  return static_cast<ssize_t>(count);
}

ssize_t MemoryPlatform::read(int fd, void* buffer, size_t count) {
  OpenDevice* o = find(fd);
  if (o == nullptr) return HostRootPlatform::read(fd, buffer, count);
  ssize_t n = device_read(*o, buffer, count, static_cast<off_t>(o->position));
  if (n > 0) o->position += static_cast<uint64_t>(n);
  return n;
}

ssize_t MemoryPlatform::write(int fd, const void* buffer, size_t count) {
  OpenDevice* o = find(fd);
  if (o == nullptr) return HostRootPlatform::write(fd, buffer, count);
  ssize_t n = device_write(*o, buffer, count, static_cast<off_t>(o->position));
  // A failed write leaves the position where it was, even if its first pages were programmed.
  if (n > 0) o->position += static_cast<uint64_t>(n);
  return n;
}

ssize_t MemoryPlatform::pread(int fd, void* buffer, size_t count, off_t offset) {
  OpenDevice* o = find(fd);
  if (o == nullptr) return HostRootPlatform::pread(fd, buffer, count, offset);
  return device_read(*o, buffer, count, offset);
}

ssize_t MemoryPlatform::pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  OpenDevice* o = find(fd);
  if (o == nullptr) return HostRootPlatform::pwrite(fd, buffer, count, offset);
  return device_write(*o, buffer, count, offset);
}

off_t MemoryPlatform::lseek(int fd, off_t offset, int whence) {
  OpenDevice* o = find(fd);
  if (o == nullptr) return HostRootPlatform::lseek(fd, offset, whence);
  const int64_t size = static_cast<int64_t>(o->device->data.size());
  // An unknown whence gives -1 and ends in EINVAL below. Seeking exactly to the size is allowed,
  // so SEEK_END with offset 0 yields the device size.
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(o->position)
                       : whence == SEEK_END ? size
                                            : -1;
  if (base < 0 || base + offset < 0 || base + offset > size) {
    errno = EINVAL;
    return -1;
  }
  o->position = static_cast<uint64_t>(base + offset);
  return static_cast<off_t>(o->position);
}

int MemoryPlatform::fstat(int fd, struct stat* st) {
  if (find(fd) == nullptr) return HostRootPlatform::fstat(fd, st);
  memset(st, 0, sizeof(*st));
  // The size field stays 0, so callers have to take the size from mtd_get_info() or lseek().
  st->st_mode = S_IFCHR | 0600;
  return 0;
}

int MemoryPlatform::stat(const char* path, struct stat* st) {
  if (devices.count(path) == 0) return HostRootPlatform::stat(path, st);
  memset(st, 0, sizeof(*st));
  st->st_mode = S_IFCHR | 0600;
  return 0;
}

int MemoryPlatform::access(const char* path, int mode) {
  if (devices.count(path) != 0) return 0;
  return HostRootPlatform::access(path, mode);
}

int MemoryPlatform::lock_exclusive(int fd) {
  // Nothing else shares the memory of a device.
  if (find(fd) != nullptr) return 0;
  return HostRootPlatform::lock_exclusive(fd);
}

int MemoryPlatform::try_lock_exclusive(int fd) {
  if (find(fd) != nullptr) return 0;
  return HostRootPlatform::try_lock_exclusive(fd);
}

MemoryPlatform::OpenDevice* MemoryPlatform::request_target(int fd, bool changes_flash) {
  OpenDevice* o = find(fd);
  if (o == nullptr) {
    errno = ENOTTY;
    return nullptr;
  }
  if (changes_flash && o->access == O_RDONLY) {
    errno = EPERM;
    return nullptr;
  }
  return o;
}

int MemoryPlatform::mtd_get_info(int fd, platform::MtdInfo* info) {
  OpenDevice* o = request_target(fd, false);
  if (o == nullptr) return -1;
  if (o->device->fail_info) {
    errno = EINVAL;
    return -1;
  }
  *info = o->device->info;
  return 0;
}

int MemoryPlatform::mtd_get_bad_block(int fd, int64_t offset) {
  OpenDevice* o = request_target(fd, false);
  if (o == nullptr) return -1;
  const MemoryDevice& d = *o->device;
  if (offset < 0 || static_cast<uint64_t>(offset) >= d.info.size ||
      offset == d.fail_bad_block_query_at) {
    errno = EINVAL;
    return -1;
  }
  // Recorded only after the checks, so refused queries leave no entry.
  probes.push_back(offset);
  return d.block_is_bad(static_cast<uint64_t>(offset)) ? 1 : 0;
}

int MemoryPlatform::erase_blocks(MemoryDevice& device, uint32_t first, uint32_t count) {
  const uint32_t size = device.info.erasesize;
  for (uint32_t b = first; b < first + count; ++b) {
    if (device.bad_blocks.count(b) != 0) {
      errno = EIO;
      return -1;
    }
    // Setting all bits is what lets a later device_write() store any value, since writing can only
    // clear them.
    memset(device.data.data() + static_cast<size_t>(b) * size, 0xFF, size);
    ++device.erases;
  }
  return 0;
}

int MemoryPlatform::mtd_erase(int fd, uint32_t start, uint32_t length) {
  OpenDevice* o = request_target(fd, true);
  if (o == nullptr) return -1;
  MemoryDevice& d = *o->device;
  const uint32_t block = d.info.erasesize;
  // The sum is taken in 64 bits so that a large start plus length cannot wrap past the size check.
  // A length of 0 passes and erases nothing.
  if (block == 0 || static_cast<uint64_t>(start) + length > d.info.size || start % block != 0 ||
      length % block != 0) {
    errno = EINVAL;
    return -1;
  }
  // Block by block: a bad block stops the request, the blocks before it
  // erased.
  return erase_blocks(d, start / block, length / block);
}

int MemoryPlatform::mtd_lock(int fd, uint32_t start, uint32_t length) {
  OpenDevice* o = request_target(fd, true);
  if (o == nullptr) return -1;
  // The access check in request_target() comes first, so a read-only descriptor gets EPERM even on
  // NAND. On other types the range is checked but no lock state is kept, and writes and erases go
  // on as before.
  if (o->device->nand()) {
    errno = kEnotsupp;
    return -1;
  }
  if (static_cast<uint64_t>(start) + length > o->device->info.size) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int MemoryPlatform::mtd_unlock(int fd, uint32_t start, uint32_t length) {
  return mtd_lock(fd, start, length);
}

int MemoryPlatform::erase_tool(const char* arguments) {
  // DEV START COUNT, the numbers decimal or 0x-prefixed hexadecimal.
  const char* space = strchr(arguments, ' ');
  std::string path = space == nullptr ? arguments : std::string(arguments, space);
  char* end = nullptr;
  unsigned long long start = space == nullptr ? 0 : strtoull(space, &end, 0);
  // Parsing resumes where the start number ended; a missing count becomes 0, which means up to the
  // device end.
  unsigned long long count = end == nullptr ? 0 : strtoull(end, nullptr, 0);
  auto it = devices.find(path);
  // 1 << 8 is the wait status of a process that exited with code 1.
  if (it == devices.end()) return 1 << 8;
  MemoryDevice& d = it->second;
  if (d.info.erasesize == 0 || start % d.info.erasesize != 0 || start >= d.info.size) {
    return 1 << 8;
  }
  const uint32_t blocks = d.blocks();
  const uint32_t first = static_cast<uint32_t>(start / d.info.erasesize);
  // For "/dev/mtd9 0x40000 2" with blocks of 0x20000, first is 2 and last is 4, so blocks 2 and 3
  // are visited. A count past the end is cut to the device.
  const uint32_t last =
      count == 0 || first + count > blocks ? blocks : static_cast<uint32_t>(first + count);
  // The tool skips bad blocks and erases the others.
  for (uint32_t b = first; b < last; ++b) {
    if (d.bad_blocks.count(b) == 0) erase_blocks(d, b, 1);
  }
  return 0;
}

int MemoryPlatform::run_command(const char* command) {
  // Called for its side effects, before any scripted status can return; its own result is dropped.
  HostRootPlatform::run_command(command);
  // The map is walked in key order, so of two matching prefixes the shorter one wins. A match on
  // the erase tool leaves the device untouched.
  for (const auto& [prefix, status] : command_status) {
    if (strncmp(command, prefix.c_str(), prefix.size()) == 0) return status;
  }
  static constexpr char kEraseTool[] = "/usr/sbin/flash_erase ";
  if (strncmp(command, kEraseTool, sizeof(kEraseTool) - 1) == 0) {
    return erase_tool(command + sizeof(kEraseTool) - 1);
  }
  return 0;
}

int MemoryPlatform::drop_caches() {
  ++drops;
  return drop_result;
}

int MemoryPlatform::read_mounts(const char* table, platform::MountList* list) {
  if (strcmp(table, "/proc/mounts") != 0 || mounts_fail) return -1;
  list->count = 0;
  if (mount_passes.empty()) return 0;
  // With two tables, reads 0 and 1 take their own and read 2 gets min(2, 1) = 1, the last again.
  size_t pass = std::min<size_t>(static_cast<size_t>(mount_reads), mount_passes.size() - 1);
  ++mount_reads;
  for (const std::string& dir : mount_passes[pass]) {
    if (list->count >= platform::kMaxMounts) break;
    snprintf(list->dir[list->count++], platform::kMountDirLength, "%s", dir.c_str());
  }
  return 0;
}

// Leaves mount_passes alone: a directory vanishes from the table only if a later pass omits it.
int MemoryPlatform::umount(const char* dir) {
  unmounted.emplace_back(dir);
  return 0;
}

}  // namespace testsupport
