#include "platform/root_owned_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace platform {

bool root_owned(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 && st.st_nlink == 1;
}

int open_root_owned(Platform& os, const char* path) {
  // The file itself, never what a link there points at: a link to a file of
  // root's would otherwise pass for one. Non-blocking, so that a FIFO
  // planted there cannot hold the run up (O_NONBLOCK changes nothing for
  // the reads of a regular file).
  int fd = os.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    // A link (ELOOP) or a socket (ENXIO) stands there.
    if (errno == ELOOP || errno == ENXIO) errno = EPERM;
    return -1;
  }
  struct stat st;
  if (os.fstat(fd, &st) != 0 || !root_owned(st)) {
    os.close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

RootOwnedFiles::RootOwnedFiles(Platform* target, const char* const* paths, int count)
    : PlatformWrapper(target),
      paths_(paths),
      count_(count < kMaxRootOwnedPaths ? count : kMaxRootOwnedPaths) {}

int RootOwnedFiles::index_of(const char* path) const {
  if (path == nullptr) return -1;
  for (int i = 0; i < count_; ++i) {
    if (strcmp(path, paths_[i]) == 0) return i;
  }
  return -1;
}

int RootOwnedFiles::open_checked(int index) {
  int fd = open_root_owned(*target(), paths_[index]);
  if (fd >= 0) return fd;
  if (errno != EPERM) return -1;  // absent, or unreadable: as without the check
  if (!reported_[index]) {
    reported_[index] = true;
    printf(
        "%s is ignored: signed images take it only when root owns it and only root may "
        "write it\n",
        paths_[index]);
  }
  errno = ENOENT;
  return -1;
}

bool RootOwnedFiles::counts(int index) {
  int fd = open_checked(index);
  if (fd < 0) return false;
  target()->close(fd);
  return true;
}

int RootOwnedFiles::open(const char* path, int flags, mode_t mode) {
  int index = index_of(path);
  // Writing is left to the system's own rules.
  if (index < 0 || (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0) {
    return target()->open(path, flags, mode);
  }
  // Read from the very file that was checked.
  return open_checked(index);
}

FILE* RootOwnedFiles::fopen(const char* path, const char* mode) {
  int index = index_of(path);
  if (index < 0 || mode == nullptr || mode[0] != 'r' || strchr(mode, '+') != nullptr) {
    return target()->fopen(path, mode);
  }
  int fd = open(path, O_RDONLY, 0);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) {
    int saved = errno;
    target()->close(fd);
    errno = saved;
  }
  return file;
}

int RootOwnedFiles::stat(const char* path, struct stat* st) {
  int index = index_of(path);
  if (index >= 0 && !counts(index)) return -1;
  return target()->stat(path, st);
}

int RootOwnedFiles::access(const char* path, int mode) {
  int index = index_of(path);
  if (index >= 0 && !counts(index)) return -1;
  return target()->access(path, mode);
}

}  // namespace platform
