// A descriptor of a host file that boardsim's commands open directly (not
// through the platform seam), closed when it goes out of scope, and the
// whole write of a buffer to one.
#ifndef SIM_HOST_FD_H_
#define SIM_HOST_FD_H_

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

namespace sim {

class HostFd {
 public:
  explicit HostFd(int fd = -1) : fd_(fd) {}
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  ~HostFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; 0, or -1 with errno (a write that fails only here).
  int close() {
    int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Writes all `length` bytes at the descriptor's offset; 0, or -1 with errno.
inline int write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace sim

#endif  // SIM_HOST_FD_H_
