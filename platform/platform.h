// The one seam between the tool and the outside world.
//
// Every touch of the system goes through the process-wide Platform: fixed
// paths and the files at them, MTD character devices and their requests, the
// I2C bus, the mapped MDIO registers, shell commands, sleeps, the mount table
// and umount. The Linux implementation talks to the real kernel; the simulated
// board (sim/) implements the same interface over a board directory.
//
// Results follow the system-call conventions: a negative result (normally -1)
// with errno set on failure. Paths are the system's own absolute paths
// ("/dev/mtd1", "/proc/mounts"); the implementation resolves them.
//
// Two error conventions meet here:
// - The tool's own code (cli/ down to common/, and every implementation of
//   this interface as seen through it) fails with -1, or the negative or
//   positive code an operation lists, and errno where a system call failed;
//   the message is printed where the failure happens (perror, or a fixed
//   text on stderr), and callers pass the code on or map it.
// - The host tools and the simulator's library (mkupfw in tools/, boardsim
//   and the board behind this interface in sim/) fail with a non-zero result
//   and one line of error text in a std::string* that the caller passes; the
//   caller that ends the operation prints it (mkupfw prefixed with its name,
//   boardsim's commands and the board's opening as it is).
//
// The interface uses only plain types so that the target build stays small.
#ifndef PLATFORM_PLATFORM_H_
#define PLATFORM_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// MTD type codes as the kernel reports them.
constexpr uint8_t kMtdAbsent = 0;
constexpr uint8_t kMtdRam = 1;
constexpr uint8_t kMtdRom = 2;
constexpr uint8_t kMtdNorFlash = 3;
constexpr uint8_t kMtdNandFlash = 4;
constexpr uint8_t kMtdDataFlash = 6;
constexpr uint8_t kMtdUbiVolume = 7;
constexpr uint8_t kMtdMlcNandFlash = 8;

// What MEMGETINFO reports about one MTD device.
// MtdInfo.flags: the partition may be written (the kernel refuses to open
// one without it for writing).
constexpr uint32_t kMtdWriteable = 0x400;

struct MtdInfo {
  uint8_t type;
  uint32_t flags;
  uint32_t size;       // bytes
  uint32_t erasesize;  // bytes
  uint32_t writesize;  // bytes (the page size)
  uint32_t oobsize;    // bytes of out-of-band area per page
};

// The I2C requests the EEPROM driver understands.
constexpr unsigned long kI2cSlave = 0x0703;
constexpr unsigned long kI2cRegWidth = 0x0709;   // register-address width
constexpr unsigned long kI2cDataWidth = 0x070a;  // data width

// A mapped window of physical registers (opaque to callers).
struct RegisterWindow {
  void* base = nullptr;
  size_t length = 0;
};

// Mount directories read from a mount table, in table order.
constexpr int kMaxMounts = 64;
constexpr int kMountDirLength = 256;
struct MountList {
  int count;
  char dir[kMaxMounts][kMountDirLength];
};

// A directory listing hands each name ("." and ".." left out, at most
// kDirectoryNameLength - 1 bytes) to a visitor, in the order the directory
// lists them: the visitor returns 0 to go on, or a positive value that ends
// the listing and becomes its result. The caller keeps what it needs.
constexpr int kDirectoryNameLength = 256;
using DirectoryVisitor = int (*)(const char* name, void* context);

class Platform {
 public:
  virtual ~Platform() = default;

  // Files and devices at system paths.
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t count) = 0;
  virtual ssize_t write(int fd, const void* buffer, size_t count) = 0;
  virtual ssize_t pread(int fd, void* buffer, size_t count, off_t offset) = 0;
  virtual ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int stat(const char* path, struct stat* st) = 0;
  // stat() of the path itself: a symbolic link as the link, not its target.
  virtual int lstat(const char* path, struct stat* st) = 0;
  virtual int access(const char* path, int mode) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  // Stdio stream on a regular file at a system path.
  virtual FILE* fopen(const char* path, const char* mode) = 0;
  // Stdio stream on a descriptor this platform opened; the stream takes the
  // descriptor over (fclose closes it). nullptr with errno on failure, the
  // descriptor left open then.
  virtual FILE* fdopen(int fd, const char* mode) = 0;
  // Lists the directory at a system path, each name to `visit` with
  // `context`: 0 when every name was visited, the visitor's positive result
  // when it ended the listing, or -1 with errno.
  virtual int list_directory(const char* path, DirectoryVisitor visit, void* context) = 0;
  // Clears O_NONBLOCK on an open descriptor: 0, or -1 with errno.
  virtual int set_blocking(int fd) = 0;
  // Exclusive advisory lock on an open descriptor, held until it is closed;
  // waits for another holder to let go.
  virtual int lock_exclusive(int fd) = 0;
  // The same lock without waiting: 0 when taken, -1 with EWOULDBLOCK when
  // another holder has it.
  virtual int try_lock_exclusive(int fd) = 0;

  // MTD requests on an open MTD descriptor (MEMGETINFO, MEMGETBADBLOCK,
  // MEMERASE, MEMLOCK, MEMUNLOCK). mtd_bad_block returns 0 good, positive bad.
  virtual int mtd_get_info(int fd, MtdInfo* info) = 0;
  virtual int mtd_get_bad_block(int fd, int64_t offset) = 0;
  virtual int mtd_erase(int fd, uint32_t start, uint32_t length) = 0;
  virtual int mtd_lock(int fd, uint32_t start, uint32_t length) = 0;
  virtual int mtd_unlock(int fd, uint32_t start, uint32_t length) = 0;

  // An I2C request with an integer argument (kI2cSlave and the width requests).
  virtual int i2c_request(int fd, unsigned long request, unsigned long argument) = 0;

  // Physical registers through an open "/dev/mem" descriptor.
  virtual int map_registers(int fd, uint64_t physical, size_t length, RegisterWindow* window) = 0;
  virtual void unmap_registers(RegisterWindow* window) = 0;
  virtual uint32_t read_register(const RegisterWindow& window, size_t offset) = 0;
  virtual void write_register(const RegisterWindow& window, size_t offset, uint32_t value) = 0;

  // Runs a command through the system shell and waits for it; the result is
  // what system() returns (a wait status, -1 when it could not be run).
  virtual int run_command(const char* command) = 0;

  // Flushes every file system to storage (the effect of "sync").
  virtual void sync() = 0;
  // Drops the kernel's page cache (the effect of
  // "echo 3 > /proc/sys/vm/drop_caches"); 0, or non-zero on failure.
  virtual int drop_caches() = 0;

  virtual void sleep_us(uint64_t microseconds) = 0;
  // The wall clock: seconds since 1970-01-01T00:00:00Z.
  virtual int64_t wall_clock_seconds() = 0;
  // Fills `out` with `length` bytes from the kernel's random source, never
  // waiting for it: 0, or -1 with errno.
  virtual int random_bytes(void* out, size_t length) = 0;
  // Reads the process's standard input, waiting at most `wait_us` on this
  // platform's clock for bytes to arrive: the bytes read, 0 at its end, or
  // -1 with errno (EAGAIN when nothing arrived within the wait).
  virtual ssize_t read_input(void* buffer, size_t count, uint64_t wait_us) = 0;

  // Mount directories listed in a mount table file (setmntent/getmntent).
  virtual int read_mounts(const char* table, MountList* list) = 0;
  virtual int umount(const char* dir) = 0;
};

// Forwards every call to another Platform; fault injection and recording
// derive from it and override what they change.
class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform* target) : target_(target) {}
  Platform* target() const { return target_; }

  int open(const char* path, int flags, mode_t mode) override {
    return target_->open(path, flags, mode);
  }
  int close(int fd) override { return target_->close(fd); }
  ssize_t read(int fd, void* buffer, size_t count) override {
    return target_->read(fd, buffer, count);
  }
  ssize_t write(int fd, const void* buffer, size_t count) override {
    return target_->write(fd, buffer, count);
  }
  ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override {
    return target_->pread(fd, buffer, count, offset);
  }
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override {
    return target_->pwrite(fd, buffer, count, offset);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    return target_->lseek(fd, offset, whence);
  }
  int fstat(int fd, struct stat* st) override { return target_->fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return target_->fchmod(fd, mode); }
  int ftruncate(int fd, off_t length) override { return target_->ftruncate(fd, length); }
  int stat(const char* path, struct stat* st) override { return target_->stat(path, st); }
  int lstat(const char* path, struct stat* st) override { return target_->lstat(path, st); }
  int access(const char* path, int mode) override { return target_->access(path, mode); }
  int unlink(const char* path) override { return target_->unlink(path); }
  int rename(const char* from, const char* to) override { return target_->rename(from, to); }
  FILE* fopen(const char* path, const char* mode) override { return target_->fopen(path, mode); }
  FILE* fdopen(int fd, const char* mode) override { return target_->fdopen(fd, mode); }
  int list_directory(const char* path, DirectoryVisitor visit, void* context) override {
    return target_->list_directory(path, visit, context);
  }
  int set_blocking(int fd) override { return target_->set_blocking(fd); }
  int lock_exclusive(int fd) override { return target_->lock_exclusive(fd); }
  int try_lock_exclusive(int fd) override { return target_->try_lock_exclusive(fd); }
  int mtd_get_info(int fd, MtdInfo* info) override { return target_->mtd_get_info(fd, info); }
  int mtd_get_bad_block(int fd, int64_t offset) override {
    return target_->mtd_get_bad_block(fd, offset);
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    return target_->mtd_erase(fd, start, length);
  }
  int mtd_lock(int fd, uint32_t start, uint32_t length) override {
    return target_->mtd_lock(fd, start, length);
  }
  int mtd_unlock(int fd, uint32_t start, uint32_t length) override {
    return target_->mtd_unlock(fd, start, length);
  }
  int i2c_request(int fd, unsigned long request, unsigned long argument) override {
    return target_->i2c_request(fd, request, argument);
  }
  int map_registers(int fd, uint64_t physical, size_t length, RegisterWindow* window) override {
    return target_->map_registers(fd, physical, length, window);
  }
  void unmap_registers(RegisterWindow* window) override { target_->unmap_registers(window); }
  uint32_t read_register(const RegisterWindow& window, size_t offset) override {
    return target_->read_register(window, offset);
  }
  void write_register(const RegisterWindow& window, size_t offset, uint32_t value) override {
    target_->write_register(window, offset, value);
  }
  int run_command(const char* command) override { return target_->run_command(command); }
  void sync() override { target_->sync(); }
  int drop_caches() override { return target_->drop_caches(); }
  void sleep_us(uint64_t microseconds) override { target_->sleep_us(microseconds); }
  int64_t wall_clock_seconds() override { return target_->wall_clock_seconds(); }
  int random_bytes(void* out, size_t length) override { return target_->random_bytes(out, length); }
  ssize_t read_input(void* buffer, size_t count, uint64_t wait_us) override {
    return target_->read_input(buffer, count, wait_us);
  }
  int read_mounts(const char* table, MountList* list) override {
    return target_->read_mounts(table, list);
  }
  int umount(const char* dir) override { return target_->umount(dir); }

 private:
  Platform* target_;
};

// The process-wide implementation. `main` (or a test) installs one before
// anything else runs; install returns the previous one.
Platform* install(Platform* implementation);
Platform& current();

// The Linux implementation (process-wide singleton).
Platform* linux_platform();

}  // namespace platform

#endif  // PLATFORM_PLATFORM_H_
