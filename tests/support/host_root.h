// A platform whose files are served from a temporary directory standing for
// the system's "/": the file server that the in-memory fakes share. Every
// file operation maps the system path below the root and calls the host;
// everything that is not a file (MTD requests, I2C, registers, mounts)
// fails with ENOSYS, shell commands are recorded and succeed, and sleeps
// only advance a virtual clock. A fake overrides what it serves itself.
//
// In its memory mode the files live in memory instead (MemoryFiles): no
// directory is made on the host, and host() and root() have no meaning;
// put_file(), get_file() and make_dir() serve both modes.
#ifndef TESTS_SUPPORT_HOST_ROOT_H_
#define TESTS_SUPPORT_HOST_ROOT_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/memory_files.h"
#include "tests/support/support.h"

namespace testsupport {

// Where the files of a HostRootPlatform live.
enum class FileHome { kHostDirectory, kMemory };

class HostRootPlatform : public platform::Platform {
 public:
  explicit HostRootPlatform(FileHome home = FileHome::kHostDirectory);

  // The host path that serves a system path (the host directory only).
  std::string host(const std::string& path) const { return root() + path; }
  const std::string& root() const;
  // Writes a file at a system path, creating its directories.
  void put_file(const std::string& path, const std::string& data);
  // The contents of the file at a system path; false when there is none.
  bool get_file(const std::string& path, std::string* data) const;
  // Creates a directory at a system path, and its parents.
  void make_dir(const std::string& path);

  // Regular-file descriptors opened through this platform and not yet closed.
  int open_files() const { return open_files_; }
  std::vector<std::string> commands;  // every shell command, in order
  uint64_t clock_us = 0;              // time slept
  int sleeps = 0;
  // The wall clock: this start (2024-01-01T00:00:00Z) plus the time slept.
  int64_t wall_clock_start = 1704067200;
  // The state of the random bytes: a fixed sequence, the same every run.
  uint64_t random_state = 0;

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, size_t count) override;
  ssize_t write(int fd, const void* buffer, size_t count) override;
  ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fstat(int fd, struct stat* st) override;
  int fchmod(int fd, mode_t mode) override;
  int ftruncate(int fd, off_t length) override;
  int stat(const char* path, struct stat* st) override;
  int lstat(const char* path, struct stat* st) override;
  int access(const char* path, int mode) override;
  int unlink(const char* path) override;
  int rename(const char* from, const char* to) override;
  FILE* fopen(const char* path, const char* mode) override;
  FILE* fdopen(int fd, const char* mode) override;
  int list_directory(const char* path, platform::DirectoryVisitor visit, void* context) override;
  int set_blocking(int fd) override;
  int lock_exclusive(int fd) override;
  int try_lock_exclusive(int fd) override;

  int mtd_get_info(int fd, platform::MtdInfo* info) override;
  int mtd_get_bad_block(int fd, int64_t offset) override;
  int mtd_erase(int fd, uint32_t start, uint32_t length) override;
  int mtd_lock(int fd, uint32_t start, uint32_t length) override;
  int mtd_unlock(int fd, uint32_t start, uint32_t length) override;
  int i2c_request(int fd, unsigned long request, unsigned long argument) override;
  int map_registers(int fd, uint64_t physical, size_t length,
                    platform::RegisterWindow* window) override;
  void unmap_registers(platform::RegisterWindow* window) override;
  uint32_t read_register(const platform::RegisterWindow& window, size_t offset) override;
  void write_register(const platform::RegisterWindow& window, size_t offset,
                      uint32_t value) override;

  int run_command(const char* command) override;
  void sync() override {}
  int drop_caches() override { return 0; }
  void sleep_us(uint64_t microseconds) override;
  int64_t wall_clock_seconds() override;
  int random_bytes(void* out, size_t length) override;
  ssize_t read_input(void* buffer, size_t count, uint64_t wait_us) override;
  int read_mounts(const char* table, platform::MountList* list) override;
  int umount(const char* dir) override;

 protected:
  // Sets errno to ENOSYS and returns -1.
  static int unsupported();

 private:
  std::unique_ptr<TempDir> root_;       // the host directory, or null
  std::unique_ptr<MemoryFiles> files_;  // the files in memory, or null
  int open_files_ = 0;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_HOST_ROOT_H_
