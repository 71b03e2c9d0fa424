// Test support for the image readers: a platform that serves the system's
// paths from a temporary directory, records shell commands instead of
// running them, and can make a directory refuse new files (the tests run as
// root, for whom permission bits refuse nothing).
#ifndef IMAGE_IMAGE_TEST_ROOT_H_
#define IMAGE_IMAGE_TEST_ROOT_H_

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/support.h"

namespace imagetest {

class RootPlatform : public platform::Platform {
 public:
  RootPlatform() {
    testsupport::make_dirs(root.path() + "/dev/shm");
    testsupport::make_dirs(root.path() + "/mnt/nand");
    previous_ = platform::install(this);
  }
  ~RootPlatform() override { platform::install(previous_); }
  RootPlatform(const RootPlatform&) = delete;
  RootPlatform& operator=(const RootPlatform&) = delete;

  testsupport::TempDir root;
  std::vector<std::string> commands;
  std::set<std::string> read_only_dirs;  // system paths of directories
  std::vector<size_t> read_sizes;        // sizes asked of every read
  int open_descriptors = 0;

  std::string host(const std::string& path) const { return root.path() + path; }

  int resolve(const char* path, char* out, size_t length) override {
    std::string h = host(path);
    if (h.size() + 1 > length) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(out, h.c_str(), h.size() + 1);
    return 0;
  }
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & (O_CREAT | O_WRONLY | O_RDWR)) != 0 && refused(path)) {
      errno = EROFS;
      return -1;
    }
    int fd = ::open(host(path).c_str(), flags, mode);
    if (fd >= 0) open_descriptors++;
    return fd;
  }
  int close(int fd) override {
    open_descriptors--;
    return ::close(fd);
  }
  ssize_t read(int fd, void* b, size_t n) override {
    read_sizes.push_back(n);
    return ::read(fd, b, n);
  }
  ssize_t write(int fd, const void* b, size_t n) override { return ::write(fd, b, n); }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override { return ::pread(fd, b, n, o); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
    return ::pwrite(fd, b, n, o);
  }
  off_t lseek(int fd, off_t o, int w) override { return ::lseek(fd, o, w); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int stat(const char* path, struct stat* st) override { return ::stat(host(path).c_str(), st); }
  int access(const char* path, int mode) override { return ::access(host(path).c_str(), mode); }
  int unlink(const char* path) override {
    if (refused(path)) {
      errno = EROFS;
      return -1;
    }
    return ::unlink(host(path).c_str());
  }
  int rename(const char* from, const char* to) override {
    if (refused(from) || refused(to)) {
      errno = EROFS;
      return -1;
    }
    return ::rename(host(from).c_str(), host(to).c_str());
  }
  FILE* fopen(const char* path, const char* mode) override {
    return ::fopen(host(path).c_str(), mode);
  }
  int lock_exclusive(int) override { return 0; }
  int mtd_get_info(int, platform::MtdInfo*) override { return fail(); }
  int mtd_get_bad_block(int, int64_t) override { return fail(); }
  int mtd_erase(int, uint32_t, uint32_t) override { return fail(); }
  int mtd_lock(int, uint32_t, uint32_t) override { return fail(); }
  int mtd_unlock(int, uint32_t, uint32_t) override { return fail(); }
  int i2c_request(int, unsigned long, unsigned long) override { return fail(); }
  int map_registers(int, uint64_t, size_t, platform::RegisterWindow*) override { return fail(); }
  void unmap_registers(platform::RegisterWindow*) override {}
  uint32_t read_register(const platform::RegisterWindow&, size_t) override { return 0; }
  void write_register(const platform::RegisterWindow&, size_t, uint32_t) override {}
  int run_command(const char* command) override {
    commands.emplace_back(command);
    return 0;
  }
  int read_command(const char* command, char* out, size_t length) override {
    commands.emplace_back(command);
    if (length > 0) out[0] = '\0';
    return 0;
  }
  void sync() override {}
  int drop_caches() override { return 0; }
  void sleep_us(uint64_t) override {}
  int read_mounts(const char*, platform::MountList* list) override {
    list->count = 0;
    return 0;
  }
  int umount(const char*) override { return fail(); }

 private:
  static int fail() {
    errno = ENOSYS;
    return -1;
  }
  bool refused(const char* path) const {
    std::string p = path;
    std::string dir = p.substr(0, p.rfind('/'));
    return read_only_dirs.count(dir) != 0;
  }
  platform::Platform* previous_ = nullptr;
};

}  // namespace imagetest

#endif  // IMAGE_IMAGE_TEST_ROOT_H_
