// The file that a platform serves for a pinned path (see
// Platform::pin_file), shared by the implementations whose descriptors are
// the host's own: the real kernel, the simulated board and the test kit's
// file server.
#ifndef PLATFORM_PINNED_FILE_H_
#define PLATFORM_PINNED_FILE_H_

#include <stddef.h>
#include <stdio.h>

namespace platform {

constexpr size_t kPinnedPathLength = 256;

class PinnedFile {
 public:
  PinnedFile() = default;
  PinnedFile(const PinnedFile&) = delete;
  PinnedFile& operator=(const PinnedFile&) = delete;
  ~PinnedFile() { pin(nullptr, -1); }

  // Takes `fd` over for `path` (nullptr and -1 end the pin); 0, or -1 with
  // errno, with `fd` closed, when the path does not fit.
  int pin(const char* path, int fd);
  // Whether an open of `path` with `flags` is served from the pinned file.
  bool serves(const char* path, int flags) const;
  // The same for an fopen() mode.
  bool serves_stream(const char* path, const char* mode) const;
  // A new descriptor of the pinned file, read-only, close-on-exec, with an
  // offset of its own; -1 with errno.
  int reopen() const;
  // The same as a stream.
  FILE* reopen_stream() const;

 private:
  char path_[kPinnedPathLength] = {};
  int fd_ = -1;
};

}  // namespace platform

#endif  // PLATFORM_PINNED_FILE_H_
