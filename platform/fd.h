// RAII holders for descriptors and streams opened through the platform seam,
// so that no path of an operation leaks them.
#ifndef PLATFORM_FD_H_
#define PLATFORM_FD_H_

#include <stdio.h>

#include "platform/platform.h"

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) current().close(fd_);
    fd_ = fd;
  }
  // Closes now and returns close()'s result (for callers that report it).
  int close() {
    int result = 0;
    if (fd_ >= 0) result = current().close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_ = -1;
};

class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* file) : file_(file) {}
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  FILE* get() const { return file_; }
  bool valid() const { return file_ != nullptr; }
  void reset(FILE* file = nullptr) {
    if (file_ != nullptr) fclose(file_);
    file_ = file;
  }

 private:
  FILE* file_ = nullptr;
};

}  // namespace platform

#endif  // PLATFORM_FD_H_
