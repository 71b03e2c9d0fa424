// Test support for the image readers: the kit's host-root platform, which
// serves the system's paths from a temporary directory and records shell
// commands instead of running them, installed for the life of the object;
// here it also records the size of every read and can make a directory
// refuse new files (the tests run as root, for whom permission bits refuse
// nothing).
#ifndef IMAGE_IMAGE_TEST_ROOT_H_
#define IMAGE_IMAGE_TEST_ROOT_H_

#include <errno.h>
#include <fcntl.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/host_root.h"
#include "tests/support/scoped_platform.h"

namespace imagetest {

class RootPlatform : public testsupport::HostRootPlatform {
 public:
  std::set<std::string> read_only_dirs;  // system paths of directories
  std::vector<size_t> read_sizes;        // sizes asked of every read

  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & (O_CREAT | O_WRONLY | O_RDWR)) != 0 && refused(path)) return read_only();
    return HostRootPlatform::open(path, flags, mode);
  }
  ssize_t read(int fd, void* buffer, size_t count) override {
    read_sizes.push_back(count);
    return HostRootPlatform::read(fd, buffer, count);
  }
  int unlink(const char* path) override {
    if (refused(path)) return read_only();
    return HostRootPlatform::unlink(path);
  }
  int rename(const char* from, const char* to) override {
    if (refused(from) || refused(to)) return read_only();
    return HostRootPlatform::rename(from, to);
  }

 private:
  static int read_only() {
    errno = EROFS;
    return -1;
  }
  bool refused(const char* path) const {
    std::string p = path;
    return read_only_dirs.count(p.substr(0, p.rfind('/'))) != 0;
  }

  testsupport::ScopedPlatform installed_{this};
};

}  // namespace imagetest

#endif  // IMAGE_IMAGE_TEST_ROOT_H_
