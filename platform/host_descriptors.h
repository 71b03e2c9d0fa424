// Requests on the host's own descriptors and random source, for the
// implementations whose descriptors are the host's.
#ifndef PLATFORM_HOST_DESCRIPTORS_H_
#define PLATFORM_HOST_DESCRIPTORS_H_

#include <stddef.h>

namespace platform {

// Clears O_NONBLOCK on a host descriptor: 0, or -1 with errno.
int host_set_blocking(int fd);

// `length` bytes from the kernel's random source without waiting: the
// random system call where the pool is ready, else /dev/urandom (which never
// blocks). 0, or -1 with errno.
int host_random_bytes(void* out, size_t length);

}  // namespace platform

#endif  // PLATFORM_HOST_DESCRIPTORS_H_
