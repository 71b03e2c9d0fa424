// Extracting the update command that an image carries.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crc32.h"
#include "image/image.h"
#include "image/image_open.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace {

constexpr size_t kCopyChunk = 1024;
constexpr size_t kPathSize = 128;
constexpr const char* kCommandPath = "/dev/shm/update";
// The extracted command is run as root: executable, writable by root only.
constexpr unsigned kCommandMode = 0755;
constexpr unsigned kPlainMode = 0644;
constexpr int kTempAttempts = 16;

// Creates a new file beside `out_path` that nobody else can have opened or
// linked: O_EXCL fails on anything already there, a planted link included.
int create_temp_beside(const char* out_path, char* temp, size_t size) {
  platform::Platform& os = platform::current();
  for (int attempt = 0; attempt < kTempAttempts; attempt++) {
    int n = snprintf(temp, size, "%s.%ld.%d", out_path, static_cast<long>(getpid()), attempt);
    if (n < 0 || static_cast<size_t>(n) >= size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = os.open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Removes the half-written copy and whatever stood at the path, keeping the
// errno of the failure for the caller's report.
void discard(const char* temp, const char* out_path) {
  int saved = errno;
  platform::Platform& os = platform::current();
  if (temp[0] != '\0') os.unlink(temp);
  os.unlink(out_path);
  errno = saved;
}

// Copies exactly `count` bytes from `in` at `offset` to `out`; 0 with the
// CRC-32 of the bytes in `crc`, or -1 after a message.
int copy_bytes(int in, int out, uint32_t offset, uint32_t count, uint32_t* crc) {
  platform::Platform& os = platform::current();
  if (os.lseek(in, static_cast<off_t>(offset), SEEK_SET) < 0) {
    perror("lseek input imager");
    return -1;
  }
  unsigned char buffer[kCopyChunk];
  uint32_t running = 0;
  uint32_t copied = 0;
  while (copied < count) {
    uint32_t left = count - copied;
    size_t want = left < kCopyChunk ? left : kCopyChunk;
    ssize_t got = os.read(in, buffer, want);
    if (got < 0) {
      perror("read input imager");
      return -1;
    }
    if (got == 0) {
      // Also the case of an entry whose offset plus size wraps past 4 GiB.
      fprintf(stderr, "read input imager: the image ends %u bytes before the payload does\n",
              static_cast<unsigned>(left));
      errno = EIO;
      return -1;
    }
    if (os.write(out, buffer, static_cast<size_t>(got)) != got) {
      perror("write output imager");
      return -1;
    }
    running = crc32(running, buffer, static_cast<size_t>(got));
    copied += static_cast<uint32_t>(got);
  }
  *crc = running;
  return 0;
}

int copy_range(int fd, const char* out_path, uint32_t offset, uint32_t count,
               const uint32_t* expected_crc, unsigned mode) {
  if (out_path == nullptr) {
    fputs("Please check outfile\n", stderr);
    return -1;
  }
  platform::Platform& os = platform::current();
  char temp[kPathSize + 32];
  memset(temp, 0, sizeof(temp));
  platform::UniqueFd out(create_temp_beside(out_path, temp, sizeof(temp)));
  if (!out.valid()) {
    perror("open output imager");
    temp[0] = '\0';  // nothing of ours to remove
    discard(temp, out_path);
    return -1;
  }
  uint32_t crc = 0;
  if (copy_bytes(fd, out.get(), offset, count, &crc) != 0) {
    out.reset();
    discard(temp, out_path);
    return -1;
  }
  if (expected_crc != nullptr && crc != *expected_crc) {
    fprintf(stderr, "crc32 of %s is 0x%08X, the image says 0x%08X\n", out_path,
            static_cast<unsigned>(crc), static_cast<unsigned>(*expected_crc));
    out.reset();
    errno = EBADMSG;
    discard(temp, out_path);
    return -1;
  }
  if (os.fchmod(out.get(), static_cast<mode_t>(mode)) != 0) {
    perror("chmod output imager");
    out.reset();
    discard(temp, out_path);
    return -1;
  }
  if (out.close() != 0) {
    perror("close output imager");
    discard(temp, out_path);
    return -1;
  }
  // rename replaces whatever stands at the path (a link is replaced, not
  // followed), and the path never shows a partial file.
  if (os.rename(temp, out_path) != 0) {
    perror("rename output imager");
    discard(temp, out_path);
    return -1;
  }
  return 0;
}

// Formats a failure text into the caller's message buffer and reports it
// through perror with the errno of the failure.
void report(char* message, const char* format, const char* argument) {
  int saved = errno;
  snprintf(message, kMessageBufferSize, format, argument);
  errno = saved;
  perror(message);
}

}  // namespace

int copy_image_range(int fd, const char* out_path, uint32_t offset, uint32_t count) {
  return copy_range(fd, out_path, offset, count, nullptr, kPlainMode);
}

int copy_image_payload(int fd, const char* out_path, uint32_t offset, uint32_t count, uint32_t crc,
                       unsigned mode) {
  return copy_range(fd, out_path, offset, count, &crc, mode);
}

int analysis_img(const char* path, char* message) {
  if (path == nullptr) {
    report(message, "%s\n", "analysis_img===Please input datafile\n");
    return -1;
  }
  printf("==============name %s=\n", path);
  platform::UniqueFd fd;
  ImageHeader header;
  off_t size = 0;
  switch (read_image_header(path, kSizeCheckedRead, &fd, &header, &size)) {
    case kHeaderRead:
      break;
    case kHeaderNotOpened:
      report(message, "%s\n", "analysis_img===open output imager\n");
      return -1;
    case kHeaderNoStatus:
      fd.reset();
      report(message, "%s\n", "analysis_img===fstat output imager\n");
      return -1;
    case kHeaderTooSmall:
      fd.reset();
      snprintf(message, kMessageBufferSize, "Bad size:%lu \"%s\" is no valid image\n",
               static_cast<unsigned long>(size), path);
      perror(message);
      return -1;
    case kHeaderShortRead:
      fd.reset();
      report(message, "%s\n", "analysis_img===read output imager\n");
      return -1;
  }

  char out_path[kPathSize];
  char name[kImageNameSize + 1];
  for (const ImageEntry& e : header.entries) {
    memset(out_path, 0, sizeof(out_path));
    entry_name(e, name);
    if (!entry_has_payload(e) || strcmp(name, "cmd") != 0) continue;
    snprintf(out_path, sizeof(out_path), "%s", kCommandPath);
    printf("Create file: %s \n", out_path);
    // The copy is checked against the entry's CRC-32 and made executable
    // before it appears at the path.
    if (copy_image_payload(fd.get(), out_path, e.offset, e.size, e.crc32, kCommandMode) != 0) {
      int saved = errno;
      snprintf(message, kMessageBufferSize, "write %s faild\n", out_path);
      fd.reset();
      errno = saved;
      perror(message);
      return -1;
    }
  }
  return 0;
}
