// Requests on the host's own descriptors and random source, for the
// implementations whose descriptors are the host's.
#ifndef PLATFORM_HOST_DESCRIPTORS_H_
#define PLATFORM_HOST_DESCRIPTORS_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace platform {

// Clears O_NONBLOCK on a host descriptor: 0, or -1 with errno.
int host_set_blocking(int fd);

// `length` bytes from the kernel's random source without waiting: the
// random system call where the pool is ready, else /dev/urandom (which never
// blocks). 0, or -1 with errno.
int host_random_bytes(void* out, size_t length);

// Reads the host's standard input, waiting at most `wait_us` for bytes (on
// the host's clock): the bytes read, 0 at its end, or -1 with errno (EAGAIN
// when nothing arrived within the wait).
ssize_t host_read_input(void* buffer, size_t count, uint64_t wait_us);

}  // namespace platform

#endif  // PLATFORM_HOST_DESCRIPTORS_H_
