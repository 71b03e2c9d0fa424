// A wrapper over a platform (usually a simulated board) that injects faults
// by the system path a descriptor was opened with, and records what the code
// under test asked of it. Faults and records are plain fields: a test sets
// the faults it needs, runs the code and reads the records.
#ifndef TESTS_SUPPORT_FAULT_PLATFORM_H_
#define TESTS_SUPPORT_FAULT_PLATFORM_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace testsupport {

class FaultPlatform : public platform::PlatformWrapper {
 public:
  explicit FaultPlatform(platform::Platform* target) : PlatformWrapper(target) {}

  // Faults, by system path.
  std::set<std::string> absent;                // open and fopen fail with ENOENT
  std::set<std::string> refuse_read_write;     // open with O_RDWR fails with EACCES
  std::set<std::string> fail_read;             // read and pread fail with EIO
  std::set<std::string> fail_write;            // write, pwrite and MTD erase fail with EIO
  std::set<std::string> fail_erase;            // MTD erase fails with EIO
  std::set<std::string> fail_lseek;            // every seek fails with EIO
  std::map<std::string, uint8_t> report_type;  // MTD info reports this type
  std::set<std::string> report_bad;            // every block inside the device reads bad
  // Faults that fire once, by system path: the Nth (0-based) block that MTD
  // erase requests erase, or the Nth page that write and pwrite program,
  // fails with EIO. The blocks or pages of the same request before it are
  // done, as the kernel's driver leaves them; the request fails.
  std::map<std::string, int> fail_erase_at;
  std::map<std::string, int> fail_program_at;
  // Other faults.
  bool map_fails = false;  // map_registers fails with EINVAL
  // Given the offset in the window and the value read, what a register read returns.
  std::function<uint32_t(size_t offset, uint32_t value)> register_filter;
  std::map<std::string, int> intercept;  // commands answered with a status, never run
  std::set<std::string> fail_list;       // list_directory fails with EACCES

  // What the code under test did.
  std::vector<std::pair<std::string, int>> opens;  // path and flags of every open (fopen: -1)
  std::vector<std::string> commands;               // run_command's, in order
  std::map<std::string, int> writes_to;            // write, pwrite and erase requests per path
  int erases = 0;                                  // MTD erase requests
  // Blocks erased and pages programmed on the paths of armed counted faults.
  std::map<std::string, int> blocks_erased;
  std::map<std::string, int> pages_programmed;
  std::vector<std::string> bad_block_requests;               // device of every bad-block query
  std::vector<std::pair<size_t, uint32_t>> register_writes;  // offset and value
  uint64_t slept_us = 0;
  int open_mem = 0;   // /dev/mem descriptors open now
  int mapped = 0;     // register windows mapped now
  int i2c_opens = 0;  // I2C buses (/dev/i2c-N) opened

  bool was_opened(const std::string& path) const;

  int open(const char* path, int flags, mode_t mode) override;
  FILE* fopen(const char* path, const char* mode) override;
  int list_directory(const char* path, platform::DirectoryVisitor visit, void* context) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, size_t count) override;
  ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t write(int fd, const void* buffer, size_t count) override;
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int mtd_get_info(int fd, platform::MtdInfo* info) override;
  int mtd_get_bad_block(int fd, int64_t offset) override;
  int mtd_erase(int fd, uint32_t start, uint32_t length) override;
  int map_registers(int fd, uint64_t physical, size_t length,
                    platform::RegisterWindow* window) override;
  void unmap_registers(platform::RegisterWindow* window) override;
  uint32_t read_register(const platform::RegisterWindow& window, size_t offset) override;
  void write_register(const platform::RegisterWindow& window, size_t offset,
                      uint32_t value) override;
  int run_command(const char* command) override;
  void sleep_us(uint64_t microseconds) override;

 private:
  // The system path `fd` was opened with ("" when not opened here).
  const std::string& path_of(int fd) const;
  // True (errno EIO) when `fd`'s path is in `faulty`.
  bool fails(const std::set<std::string>& faulty, int fd) const;
  // Records a write or erase request on `fd`; true (errno EIO) when it fails.
  bool write_fails(int fd);
  // Counts the `bytes` a program (or erase) request on `fd` covers against
  // the counted fault armed for its path, if any. True when the fault fires
  // in it, with the bytes before the failing unit in `allowed`.
  bool counted_fault_fires(std::map<std::string, int>& armed, std::map<std::string, int>& done,
                           int fd, uint64_t bytes, bool erase, uint64_t* allowed);

  std::map<int, std::string> paths_;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_FAULT_PLATFORM_H_
