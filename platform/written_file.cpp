#include "platform/written_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/stream_mode.h"

namespace platform {
namespace {

// Each attempt removes one entry that is not a plain file; another user
// who keeps planting them in the window between two calls gets an error.
constexpr int kAttempts = 4;

bool plain_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Creates the file where nothing is; -1 with EEXIST when something came.
int create_new(Platform& os, const char* path, int flags) {
  UniqueFd fd(os.open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kWrittenFileMode));
  if (!fd.valid()) return -1;
  if (os.fchmod(fd.get(), kWrittenFileMode) != 0) return -1;
  return fd.release();
}

// Opens the plain file at the path as it is: its descriptor, or -1 with
// EAGAIN when what is open there is no plain file (any more).
int open_existing(Platform& os, const char* path, int flags) {
  // The truncation waits for the check: a file linked meanwhile is left
  // whole.
  const bool truncate = (flags & O_TRUNC) != 0;
  UniqueFd fd(os.open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd.valid()) {
    // A link (ELOOP), a FIFO without a reader (ENXIO) or nothing (ENOENT)
    // swapped in after the look: the next attempt deals with it.
    if (errno == ELOOP || errno == ENXIO || errno == ENOENT) errno = EAGAIN;
    return -1;
  }
  struct stat st;
  if (os.fstat(fd.get(), &st) != 0) return -1;
  if (!plain_file(st)) {
    errno = EAGAIN;
    return -1;
  }
  if (truncate && os.ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

}  // namespace

int open_written_file(const char* path, int flags) {
  Platform& os = current();
  flags &= ~(O_CREAT | O_EXCL);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st;
    if (os.lstat(path, &st) != 0) {
      if (errno != ENOENT) return -1;
      int fd = create_new(os, path, flags);
      if (fd >= 0 || errno != EEXIST) return fd;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (plain_file(st)) {
      int fd = open_existing(os, path, flags);
      if (fd >= 0 || errno != EAGAIN) return fd;
      if (os.lstat(path, &st) != 0 || plain_file(st)) continue;
    }
    // The entry goes, never what a link points at.
    if (os.unlink(path) != 0 && errno != ENOENT) return -1;
  }
  errno = EAGAIN;
  return -1;
}

FILE* fopen_written_file(const char* path, const char* mode) {
  int flags = open_flags_of_mode(mode);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    errno = EINVAL;
    return nullptr;
  }
  Platform& os = current();
  UniqueFd fd(open_written_file(path, flags));
  if (!fd.valid()) return nullptr;
  FILE* file = os.fdopen(fd.get(), mode);
  if (file != nullptr) fd.release();
  return file;
}

}  // namespace platform
