// The open() flags of an fopen() mode ("r", "w+", "ae", "wx", ...), shared
// by the implementations that open a stream's file themselves before they
// make the stream: -1 (errno EINVAL) for a mode fopen refuses.
#ifndef PLATFORM_STREAM_MODE_H_
#define PLATFORM_STREAM_MODE_H_

#include <errno.h>
#include <fcntl.h>

namespace platform {

inline int open_flags_of_mode(const char* mode) {
  int flags;
  switch (mode == nullptr ? '\0' : mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  for (const char* m = mode + 1; *m != '\0'; ++m) {
    if (*m == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*m == 'x') flags |= O_EXCL;
  }
  return flags;
}

}  // namespace platform

#endif  // PLATFORM_STREAM_MODE_H_
