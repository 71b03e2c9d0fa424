#include "platform/pinned_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace platform {

int PinnedFile::pin(const char* path, int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_[0] = '\0';
  if (path == nullptr || fd < 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  size_t length = strlen(path);
  if (length == 0 || length >= sizeof(path_)) {
    ::close(fd);
    errno = length == 0 ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  memcpy(path_, path, length + 1);
  fd_ = fd;
  return 0;
}

bool PinnedFile::serves(const char* path, int flags) const {
  return fd_ >= 0 && path != nullptr && (flags & O_ACCMODE) == O_RDONLY &&
         (flags & (O_CREAT | O_TRUNC)) == 0 && strcmp(path, path_) == 0;
}

bool PinnedFile::serves_stream(const char* path, const char* mode) const {
  return mode != nullptr && mode[0] == 'r' && strchr(mode, '+') == nullptr &&
         serves(path, O_RDONLY);
}

int PinnedFile::reopen() const {
  // The descriptor's own entry in /proc names the open file itself, not a
  // path: opening it gives a new open file description of the same file,
  // with an offset of its own, even when the file has been renamed or
  // removed since.
  char self[32];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd_);
  return ::open(self, O_RDONLY | O_CLOEXEC);
}

FILE* PinnedFile::reopen_stream() const {
  int fd = reopen();
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

}  // namespace platform
