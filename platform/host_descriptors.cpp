#include "platform/host_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

namespace platform {

int host_set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if ((flags & O_NONBLOCK) == 0) return 0;
  return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

namespace {

int read_urandom(unsigned char* out, size_t length) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = n == 0 ? EIO : errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return 0;
}

}  // namespace

int host_random_bytes(void* out, size_t length) {
  unsigned char* bytes = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::getrandom(bytes + done, length - done, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The pool is not ready yet (early boot) or the call is missing.
      if (errno == EAGAIN || errno == ENOSYS) return read_urandom(bytes + done, length - done);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

ssize_t host_read_input(void* buffer, size_t count, uint64_t wait_us) {
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  const uint64_t ms = (wait_us + 999) / 1000;
  const int ready = ::poll(&input, 1, ms > 1000000 ? 1000000 : static_cast<int>(ms));
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::read(STDIN_FILENO, buffer, count);
}

}  // namespace platform
