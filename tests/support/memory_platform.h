// A platform whose raw MTD devices live in memory: they follow the kernel's
// rules for MTD character devices (the shared rule cases hold on them, see
// memory_platform_test.cpp) and take injected faults. Everything that is not
// one of its devices is served by the host root: files under a temporary
// directory (or in memory), recorded commands, the virtual clock. On top of that it scripts
// what the update engine asks of the system: command results, the mount
// table, cache drops and syncs.
#ifndef TESTS_SUPPORT_MEMORY_PLATFORM_H_
#define TESTS_SUPPORT_MEMORY_PLATFORM_H_

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/host_root.h"

namespace testsupport {

// What every read of a bad block returns: a fixed pattern, neither erased
// nor what was written (a write there is taken and stores nothing).
constexpr unsigned char kBadBlockFill = 0x00;
// What a new device holds: not erased, so that a writer has to erase first.
constexpr unsigned char kUnerasedFill = 0xA5;

// One MTD device: its geometry, data area and bad blocks, the faults armed
// on it and what was done to it. Faults count pages: every page a read or a
// write touches counts once, as a driver transfers them.
struct MemoryDevice {
  platform::MtdInfo info{};
  std::vector<unsigned char> data;
  std::set<uint32_t> bad_blocks;  // erase blocks within the device
  // The smallest write a NAND device takes, and the alignment of every
  // write; 0 stands for the page (writesize).
  uint32_t subpage = 0;

  int fail_write_at = -1;                // 0-based page write that fails with EIO
  int fail_read_at = -1;                 // 0-based page read that fails with EIO
  int flip_read_at = -1;                 // 0-based page read that returns its middle byte
                                         // with one bit flipped
  int64_t fail_bad_block_query_at = -1;  // offset whose bad-block query fails with EINVAL
  bool fail_info = false;                // MEMGETINFO fails with EINVAL

  int writes = 0;            // pages written, also into bad blocks
  int reads = 0;             // pages read
  int bad_block_writes = 0;  // pages written into bad blocks (stored nothing)
  int erases = 0;            // blocks erased, by MEMERASE or the erase tool

  bool nand() const { return info.type == platform::kMtdNandFlash; }
  // The unit faults count (a device without a page size counts bytes).
  uint32_t page() const { return info.writesize != 0 ? info.writesize : 1; }
  uint32_t blocks() const { return info.erasesize == 0 ? 0 : info.size / info.erasesize; }
  bool block_is_bad(uint64_t offset) const;
};

class MemoryPlatform : public HostRootPlatform {
 public:
  explicit MemoryPlatform(FileHome home = FileHome::kHostDirectory) : HostRootPlatform(home) {}

  // Adds a NAND device at a system path ("/dev/mtd9"), all of it unerased.
  MemoryDevice& add_device(const std::string& path, uint32_t blocks, uint32_t page = 2048,
                           uint32_t oob = 64, uint32_t block = 128 * 1024);

  std::map<std::string, MemoryDevice> devices;  // by system path
  std::vector<int64_t> probes;                  // offsets of the bad-block queries answered
  // Shell commands that start with a key return its status instead of
  // running; "/usr/sbin/flash_erase DEV START COUNT" otherwise erases the
  // good blocks of DEV from START on (COUNT blocks, 0 for all), as the
  // system's erase tool does, and returns 1 << 8 for a device not added.
  std::map<std::string, int> command_status;
  // Tables of /proc/mounts, one per read; the last one repeats.
  std::vector<std::vector<std::string>> mount_passes;
  bool mounts_fail = false;  // reads of the mount table fail
  int mount_reads = 0;
  std::vector<std::string> unmounted;  // umount() calls, in order
  int drop_result = 0;                 // what drop_caches() returns
  int drops = 0;
  int syncs = 0;

  // Descriptors open on devices and on files.
  int open_count() const { return static_cast<int>(open_.size()) + open_files(); }

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, size_t count) override;
  ssize_t write(int fd, const void* buffer, size_t count) override;
  ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fstat(int fd, struct stat* st) override;
  int stat(const char* path, struct stat* st) override;
  int access(const char* path, int mode) override;
  int lock_exclusive(int fd) override;
  int try_lock_exclusive(int fd) override;

  int mtd_get_info(int fd, platform::MtdInfo* info) override;
  int mtd_get_bad_block(int fd, int64_t offset) override;
  int mtd_erase(int fd, uint32_t start, uint32_t length) override;
  int mtd_lock(int fd, uint32_t start, uint32_t length) override;
  int mtd_unlock(int fd, uint32_t start, uint32_t length) override;

  int run_command(const char* command) override;
  void sync() override { ++syncs; }
  int drop_caches() override;
  int read_mounts(const char* table, platform::MountList* list) override;
  int umount(const char* dir) override;

 private:
  struct OpenDevice {
    MemoryDevice* device;
    int access;         // O_RDONLY, O_WRONLY or O_RDWR
    uint64_t position;  // of read() and write()
  };
  OpenDevice* find(int fd);
  // The open device of an MTD request, or nullptr with errno set (ENOTTY
  // for a descriptor that is not a device, EPERM for a request that changes
  // the flash on one opened without write access).
  OpenDevice* request_target(int fd, bool changes_flash);
  // The transfers of read/pread and write/pwrite.
  ssize_t device_read(OpenDevice& open, void* buffer, size_t count, off_t offset);
  ssize_t device_write(OpenDevice& open, const void* buffer, size_t count, off_t offset);
  // Erases `count` blocks from `first` on; stops at a bad one with EIO.
  static int erase_blocks(MemoryDevice& device, uint32_t first, uint32_t count);
  int erase_tool(const char* arguments);

  std::map<int, OpenDevice> open_;
  // Device descriptors are numbers no host descriptor of a test reaches.
  int next_fd_ = 10000;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_MEMORY_PLATFORM_H_
