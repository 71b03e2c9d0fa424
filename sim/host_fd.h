// A descriptor of a host file that boardsim's commands open directly (not
// through the platform seam), closed when it goes out of scope.
#ifndef SIM_HOST_FD_H_
#define SIM_HOST_FD_H_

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

}  // namespace sim

#endif  // SIM_HOST_FD_H_
