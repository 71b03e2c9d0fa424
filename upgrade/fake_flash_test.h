// An in-memory platform for the engine's unit tests: raw NAND devices with
// bad blocks and injected faults, regular files under a temporary root, a
// recorded command list, a scripted mount table and a virtual clock.
#ifndef UPGRADE_FAKE_FLASH_TEST_H_
#define UPGRADE_FAKE_FLASH_TEST_H_

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/support.h"

namespace fake {

// One simulated NAND partition with its contents, faults and counters. The faults are off at -1
// and compared with the counters, so a test that resets a counter also restarts the numbering of
// its fault.
struct Device {
  platform::MtdInfo info{};
  std::vector<unsigned char> data;
  std::set<uint32_t> bad_blocks;         // block numbers within the device
  int fail_write_at = -1;                // 0-based page write that comes back short
  int fail_read_at = -1;                 // 0-based page read that fails
  int flip_read_at = -1;                 // 0-based page read that returns one bit flipped
  int64_t fail_bad_block_query_at = -1;  // offset whose bad-block query fails
  bool fail_info = false;
  // Counts pwrite calls, failed ones included, while `reads` counts pages.
  int writes = 0;
  int reads = 0;
};

// Serves two kinds of path: names in `devices` are handled in memory, and others go to the same
// path below `root`. Tests fill the public fields beforehand and inspect the recorded ones
// afterwards.
class FakePlatform : public platform::Platform {
 public:
  testsupport::TempDir root;
  std::map<std::string, Device> devices;
  std::vector<std::string> commands;
  // The value is returned from run_command as it stands, so a failing exit code n is given as n <<
  // 8.
  std::map<std::string, int> command_status;  // command prefix -> status
  // Mount tables, one per read of /proc/mounts; the last one repeats.
  std::vector<std::vector<std::string>> mount_passes;
  bool mounts_fail = false;
  int mount_reads = 0;
  std::vector<std::string> unmounted;
  uint64_t clock_us = 0;
  int sleeps = 0;
  int drop_result = 0;
  int drops = 0;
  int syncs = 0;

  // Calling it again for a path resets geometry and contents but keeps bad blocks, faults and
  // counters. The reference stays valid while other devices are added, because map nodes do not
  // move.
  Device& add_device(const std::string& path, uint32_t blocks, uint32_t page = 2048,
                     uint32_t oob = 64, uint32_t block = 128 * 1024) {
    Device& d = devices[path];
    d.info.type = platform::kMtdNandFlash;
    d.info.size = blocks * block;
    d.info.erasesize = block;
    d.info.writesize = page;
    d.info.oobsize = oob;
    d.data.assign(d.info.size, 0xA5);  // not erased: the writer must erase first
    return d;
  }
  // Paths must start with a slash, as nothing is put between the root and the path.
  std::string host(const std::string& path) const { return root.path() + path; }
  void put_file(const std::string& path, const std::string& data) {
    std::string h = host(path);
    testsupport::make_dirs(h.substr(0, h.rfind('/')));
    testsupport::write_file(h, data);
  }

  int resolve(const char* path, char* out, size_t length) override {
    std::string h = host(path);
    // The terminating zero needs room too: a path of 20 characters requires a length of 21.
    if (h.size() + 1 > length) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(out, h.c_str(), h.size() + 1);
    return 0;
  }
  int open(const char* path, int flags, mode_t mode) override {
    auto it = devices.find(path);
    if (it != devices.end()) {
      // Device descriptors count up from 10000, apart from the low numbers the host hands out, so
      // device() can tell the two kinds by lookup. The flags play no part for a device.
      int fd = next_fd_++;
      open_devices_[fd] = &it->second;
      return fd;
    }
    // An unknown device fails here, before the host's file system is asked.
    if (strncmp(path, "/dev/", 5) == 0) {
      errno = ENOENT;
      return -1;
    }
    int fd = ::open(host(path).c_str(), flags, mode);
    if (fd >= 0) ++open_files_;
    return fd;
  }
  int close(int fd) override {
    if (open_devices_.erase(fd) != 0) return 0;
    --open_files_;
    return ::close(fd);
  }
  // read, write, lseek and fstat go straight to the host; a device descriptor works only with
  // pread, pwrite, close and the mtd queries.
  ssize_t read(int fd, void* b, size_t n) override { return ::read(fd, b, n); }
  ssize_t write(int fd, const void* b, size_t n) override { return ::write(fd, b, n); }
  ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override {
    Device* d = device(fd);
    if (d == nullptr) return ::pread(fd, buffer, count, offset);
    // Faults count pages, as a driver reads them, whatever the length asked.
    uint32_t page = d->info.writesize;
    int first = d->reads;
    // Rounds up to whole pages. With 2048-byte pages a read of 131072 bytes is pages 0 to 63, and
    // the next one of 8192 bytes is pages 64 to 67; fail_read_at = 66 therefore hits the second
    // call.
    int pages = static_cast<int>((count + page - 1) / page);
    d->reads += pages;
    if (d->fail_read_at >= first && d->fail_read_at < first + pages) {
      errno = EIO;
      return -1;
    }
    // At the device's end reading behaves as for a file: 0 beyond it, a short count across it.
    if (static_cast<uint64_t>(offset) >= d->data.size()) return 0;
    size_t n = std::min<size_t>(count, d->data.size() - static_cast<size_t>(offset));
    memcpy(buffer, d->data.data() + offset, n);
    if (d->flip_read_at >= first && d->flip_read_at < first + pages) {
      // The flipped bit sits in the middle of the chosen page. For flip_read_at = 70 in a read
      // starting at page 64 that is byte 6 * 2048 + 1024 = 13312 of the buffer. The stored data
      // stays intact, so reading again gives the right byte.
      size_t at = static_cast<size_t>(d->flip_read_at - first) * page + page / 2;
      if (at < n) static_cast<unsigned char*>(buffer)[at] ^= 0x10;
    }
    return static_cast<ssize_t>(n);
  }
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override {
    Device* d = device(fd);
    if (d == nullptr) return ::pwrite(fd, buffer, count, offset);
    // Counted before the checks, so a refused write also uses up an index.
    int index = d->writes++;
    if (index == d->fail_write_at) {
      errno = EIO;
      return -1;
    }
    // The block is taken from the start offset, so callers keep each write within one erase block.
    if (static_cast<uint64_t>(offset) + count > d->data.size() ||
        d->bad_blocks.count(static_cast<uint32_t>(offset / d->info.erasesize)) != 0) {
      errno = EIO;
      return -1;
    }
    // NAND programming only clears bits.
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    // Writing 0x0F over the initial 0xA5 leaves 0x05, whereas over an erased 0xFF it leaves 0x0F.
    // A writer that forgets to erase is thus caught by its contents.
    for (size_t i = 0; i < count; ++i) d->data[offset + i] &= in[i];
    return static_cast<ssize_t>(count);
  }
  off_t lseek(int fd, off_t o, int w) override { return ::lseek(fd, o, w); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int stat(const char* path, struct stat* st) override { return ::stat(host(path).c_str(), st); }
  int access(const char* path, int mode) override {
    if (devices.count(path) != 0) return 0;
    return ::access(host(path).c_str(), mode);
  }
  int unlink(const char* path) override { return ::unlink(host(path).c_str()); }
  int rename(const char* a, const char* b) override {
    return ::rename(host(a).c_str(), host(b).c_str());
  }
  FILE* fopen(const char* path, const char* mode) override {
    return ::fopen(host(path).c_str(), mode);
  }
  int lock_exclusive(int) override { return 0; }
  int mtd_get_info(int fd, platform::MtdInfo* info) override {
    Device* d = device(fd);
    if (d == nullptr || d->fail_info) {
      errno = EINVAL;
      return -1;
    }
    *info = d->info;
    return 0;
  }
  // Offsets outside the device fail with EINVAL, and so does the one chosen by the test. Only
  // answered queries are recorded in `probes`, in call order.
  int mtd_get_bad_block(int fd, int64_t offset) override {
    Device* d = device(fd);
    if (d == nullptr || offset < 0 || static_cast<uint64_t>(offset) >= d->info.size ||
        offset == d->fail_bad_block_query_at) {
      errno = EINVAL;
      return -1;
    }
    probes.push_back(offset);
    return d->bad_blocks.count(static_cast<uint32_t>(offset / d->info.erasesize)) != 0 ? 1 : 0;
  }
  // Erasing is simulated through the flash_erase command in run_command; these direct calls report
  // failure.
  int mtd_erase(int, uint32_t, uint32_t) override { return -1; }
  int mtd_lock(int, uint32_t, uint32_t) override { return -1; }
  int mtd_unlock(int, uint32_t, uint32_t) override { return -1; }
  int i2c_request(int, unsigned long, unsigned long) override { return -1; }
  int map_registers(int, uint64_t, size_t, platform::RegisterWindow*) override { return -1; }
  void unmap_registers(platform::RegisterWindow*) override {}
  uint32_t read_register(const platform::RegisterWindow&, size_t) override { return 0; }
  void write_register(const platform::RegisterWindow&, size_t, uint32_t) override {}
  int run_command(const char* command) override {
    commands.emplace_back(command);
    // The map is walked in sorted order, so of two matching prefixes the shorter one wins. A match
    // ends the call: even status 0 leaves the flash unerased.
    for (const auto& [prefix, status] : command_status) {
      if (strncmp(command, prefix.c_str(), prefix.size()) == 0) return status;
    }
    const char* erase = "/usr/sbin/flash_erase ";
    if (strncmp(command, erase, strlen(erase)) == 0) {
      std::string dev = command + strlen(erase);
      dev = dev.substr(0, dev.find(' '));
      auto it = devices.find(dev);
      // The wait status of a command that exited with 1.
      if (it == devices.end()) return 1 << 8;
      // Erases the whole device whatever arguments follow its name, and leaves bad blocks as they
      // were.
      for (uint32_t b = 0; b < it->second.info.size / it->second.info.erasesize; ++b) {
        if (it->second.bad_blocks.count(b) != 0) continue;
        memset(it->second.data.data() + b * it->second.info.erasesize, 0xFF,
               it->second.info.erasesize);
      }
    }
    return 0;
  }
  int read_command(const char*, char* out, size_t) override {
    out[0] = '\0';
    return -1;
  }
  void sync() override { ++syncs; }
  int drop_caches() override {
    ++drops;
    return drop_result;
  }
  // Time passes only in clock_us, so tests with long waits finish at once.
  void sleep_us(uint64_t us) override {
    clock_us += us;
    ++sleeps;
  }
  int read_mounts(const char* table, platform::MountList* list) override {
    if (strcmp(table, "/proc/mounts") != 0 || mounts_fail) return -1;
    list->count = 0;
    if (mount_passes.empty()) return 0;
    // With two tables the reads see table 0, then 1, 1 and so on. Failed reads do not advance the
    // count.
    size_t pass = std::min<size_t>(static_cast<size_t>(mount_reads), mount_passes.size() - 1);
    ++mount_reads;
    for (const std::string& dir : mount_passes[pass]) {
      snprintf(list->dir[list->count++], platform::kMountDirLength, "%s", dir.c_str());
    }
    return 0;
  }
  // Only records the directory. A test that wants it gone must script a later table without it.
  int umount(const char* dir) override {
    unmounted.emplace_back(dir);
    return 0;
  }

  // Devices and files still open; 0 at the end of a test shows that nothing leaked.
  int open_count() const { return static_cast<int>(open_devices_.size()) + open_files_; }
  std::vector<int64_t> probes;

 private:
  Device* device(int fd) {
    auto it = open_devices_.find(fd);
    return it == open_devices_.end() ? nullptr : it->second;
  }
  // Points into `devices`, so an entry must not be erased while a descriptor to it is open.
  std::map<int, Device*> open_devices_;
  int next_fd_ = 10000;
  int open_files_ = 0;
};

// Installs a platform for one test and restores the previous one.
class Installed {
 public:
  // The platform must outlive this object. Nested instances restore in reverse order, and copying
  // is disabled because a copy would restore a second time.
  explicit Installed(platform::Platform* p) : previous_(platform::install(p)) {}
  ~Installed() { platform::install(previous_); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  platform::Platform* previous_;
};

}  // namespace fake

#endif  // UPGRADE_FAKE_FLASH_TEST_H_
