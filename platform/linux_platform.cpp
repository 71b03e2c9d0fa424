// The real kernel: system calls, the kernel's MTD and I2C requests, /dev/mem.
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include "platform/host_descriptors.h"
#include "platform/host_directory.h"
#include "platform/platform.h"

namespace platform {
namespace {

class LinuxPlatform : public Platform {
 public:
  // Descriptors are not inherited by the shell commands the tool runs (the
  // erase tool, reboot): a child holding an MTD device, the lock or the
  // writer's trace file open would outlive the operation that owns it. Every
  // descriptor made here is close-on-exec: open() adds O_CLOEXEC, fopen()
  // and popen() add "e" to the mode, and setmntent() sets it itself.
  int open(const char* path, int flags, mode_t mode) override {
    return ::open(path, flags | O_CLOEXEC, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buffer, size_t count) override { return ::read(fd, buffer, count); }
  ssize_t write(int fd, const void* buffer, size_t count) override {
    return ::write(fd, buffer, count);
  }
  ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override {
    return ::pread(fd, buffer, count, offset);
  }
  ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override {
    return ::pwrite(fd, buffer, count, offset);
  }
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int lstat(const char* path, struct stat* st) override { return ::lstat(path, st); }
  int access(const char* path, int mode) override { return ::access(path, mode); }
  int unlink(const char* path) override { return ::unlink(path); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  FILE* fopen(const char* path, const char* mode) override {
    char cloexec_mode[16];
    if (with_cloexec(mode, cloexec_mode, sizeof(cloexec_mode)) != 0) return nullptr;
    return ::fopen(path, cloexec_mode);
  }
  // The descriptor is close-on-exec already (open() made it so).
  FILE* fdopen(int fd, const char* mode) override { return ::fdopen(fd, mode); }
  int list_directory(const char* path, DirectoryVisitor visit, void* context) override {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    return list_host_directory(fd, visit, context);
  }
  int set_blocking(int fd) override { return host_set_blocking(fd); }
  int lock_exclusive(int fd) override {
    int result;
    do {
      result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result;
  }
  int try_lock_exclusive(int fd) override {
    int result;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result;
  }

  int mtd_get_info(int fd, MtdInfo* info) override {
    mtd_info_user raw;
    memset(&raw, 0, sizeof(raw));
    int result = ::ioctl(fd, MEMGETINFO, &raw);
    if (result < 0) return result;
    info->type = raw.type;
    info->flags = raw.flags;
    info->size = raw.size;
    info->erasesize = raw.erasesize;
    info->writesize = raw.writesize;
    info->oobsize = raw.oobsize;
    return result;
  }
  int mtd_get_bad_block(int fd, int64_t offset) override {
    loff_t position = offset;
    return ::ioctl(fd, MEMGETBADBLOCK, &position);
  }
  int mtd_erase(int fd, uint32_t start, uint32_t length) override {
    erase_info_user region = {start, length};
    return ::ioctl(fd, MEMERASE, &region);
  }
  int mtd_lock(int fd, uint32_t start, uint32_t length) override {
    erase_info_user region = {start, length};
    return ::ioctl(fd, MEMLOCK, &region);
  }
  int mtd_unlock(int fd, uint32_t start, uint32_t length) override {
    erase_info_user region = {start, length};
    return ::ioctl(fd, MEMUNLOCK, &region);
  }

  int i2c_request(int fd, unsigned long request, unsigned long argument) override {
    return ::ioctl(fd, request, argument);
  }

  // The mapping starts at the page that holds `physical` (mmap takes only
  // page-aligned offsets); the window's base points at `physical` itself.
  int map_registers(int fd, uint64_t physical, size_t length, RegisterWindow* window) override {
    uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    uint64_t lead = physical % page;
    void* mapped = ::mmap(nullptr, length + lead, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                          static_cast<off_t>(physical - lead));
    if (mapped == MAP_FAILED) return -1;
    window->base = static_cast<char*>(mapped) + lead;
    window->length = length;
    return 0;
  }
  void unmap_registers(RegisterWindow* window) override {
    if (window->base != nullptr) {
      uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
      uintptr_t lead = reinterpret_cast<uintptr_t>(window->base) % page;
      ::munmap(static_cast<char*>(window->base) - lead, window->length + lead);
    }
    window->base = nullptr;
    window->length = 0;
  }
  uint32_t read_register(const RegisterWindow& window, size_t offset) override {
    return *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(window.base) + offset);
  }
  void write_register(const RegisterWindow& window, size_t offset, uint32_t value) override {
    *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(window.base) + offset) = value;
  }

  int run_command(const char* command) override {
    fflush(stdout);
    fflush(stderr);
    return ::system(command);
  }

  void sync() override { ::sync(); }
  int drop_caches() override {
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::write(fd, "3\n", 2);
    int closed = ::close(fd);
    return (n == 2 && closed == 0) ? 0 : -1;
  }

  void sleep_us(uint64_t microseconds) override {
    struct timespec request;
    request.tv_sec = static_cast<time_t>(microseconds / 1000000u);
    request.tv_nsec = static_cast<long>((microseconds % 1000000u) * 1000u);
    while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
  }
  int64_t wall_clock_seconds() override {
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec);
  }
  int random_bytes(void* out, size_t length) override { return host_random_bytes(out, length); }
  ssize_t read_input(void* buffer, size_t count, uint64_t wait_us) override {
    return host_read_input(buffer, count, wait_us);
  }

  int read_mounts(const char* table, MountList* list) override {
    list->count = 0;
    FILE* file = ::setmntent(table, "r");
    if (file == nullptr) return -1;
    struct mntent* entry;
    while (list->count < kMaxMounts && (entry = ::getmntent(file)) != nullptr) {
      snprintf(list->dir[list->count], kMountDirLength, "%s", entry->mnt_dir);
      list->count++;
    }
    ::endmntent(file);
    return 0;
  }
  int umount(const char* dir) override { return ::umount(dir); }

 private:
  // The caller's stream mode with "e" (close-on-exec) added; 0, or -1 with
  // EINVAL when it does not fit.
  static int with_cloexec(const char* mode, char* out, size_t length) {
    int n = snprintf(out, length, "%se", mode);
    if (n < 0 || static_cast<size_t>(n) >= length) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
};

}  // namespace

Platform* linux_platform() {
  static LinuxPlatform instance;
  return &instance;
}

}  // namespace platform
