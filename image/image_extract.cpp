// Extracting the update command that an image carries.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crc32.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace {

constexpr size_t kCopyChunk = 1024;
constexpr size_t kPathSize = 128;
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

// Where the bytes copied are proven: the payload's record of the image's
// verification, or none.
struct Proven {
  const ImageProof* proof;
  int slot;
};

// The copy's pieces are held whole, so that a piece is checked against its
// tag before any of it is written out.
unsigned char g_piece[kPieceSize];

// Writes the `length` bytes held of the piece at payload offset `at`, after
// its check: 0, -1 after a message, or kImageChanged.
int put_piece(int out, const Proven& proven, uint64_t at, size_t length) {
  if (proven.proof != nullptr &&
      proof_check_piece(*proven.proof, proven.slot, at, g_piece, length) != 0) {
    return kImageChanged;
  }
  platform::Platform& os = platform::current();
  // Written as it was read: in pieces of the copy's buffer size.
  for (size_t done = 0; done < length;) {
    const size_t n = length - done < kCopyChunk ? length - done : kCopyChunk;
    if (os.write(out, g_piece + done, n) != static_cast<ssize_t>(n)) {
      perror("write output imager");
      return -1;
    }
    done += n;
  }
  return 0;
}

// Copies exactly `count` bytes from `in` at `offset` to `out`; 0 with the
// CRC-32 of the bytes in `crc`, -1 after a message, or kImageChanged.
int copy_bytes(int in, int out, uint32_t offset, uint32_t count, const Proven& proven,
               uint32_t* crc) {
  platform::Platform& os = platform::current();
  if (os.lseek(in, static_cast<off_t>(offset), SEEK_SET) < 0) {
    perror("lseek input imager");
    return -1;
  }
  uint32_t running = 0;
  uint32_t copied = 0;  // bytes read
  uint64_t piece = 0;   // payload offset of the piece held
  size_t held = 0;      // bytes held of it
  while (copied < count) {
    uint32_t left = count - copied;
    size_t want = left < kCopyChunk ? left : kCopyChunk;
    ssize_t got = os.read(in, g_piece + held, want);
    if (got < 0) {
      perror("read input imager");
      return -1;
    }
    if (got == 0) {
      // Also the case of an entry whose offset plus size wraps past 4 GiB.
      // The bytes held are checked first: a file cut short since it was
      // verified has changed.
      if (proven.proof != nullptr &&
          proof_check_piece(*proven.proof, proven.slot, piece, g_piece, held) != 0) {
        return kImageChanged;
      }
      fprintf(stderr, "read input imager: the image ends %u bytes before the payload does\n",
              static_cast<unsigned>(left));
      errno = EIO;
      return -1;
    }
    running = crc32(running, g_piece + held, static_cast<size_t>(got));
    held += static_cast<size_t>(got);
    copied += static_cast<uint32_t>(got);
    if (held == kPieceSize || copied == count) {
      int r = put_piece(out, proven, piece, held);
      if (r != 0) return r;
      piece += held;
      held = 0;
    }
  }
  *crc = running;
  return 0;
}

int copy_range(int fd, const char* out_path, uint32_t offset, uint32_t count,
               const uint32_t* expected_crc, unsigned mode, const Proven& proven) {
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
  int copied = copy_bytes(fd, out.get(), offset, count, proven, &crc);
  if (copied != 0) {
    out.reset();
    discard(temp, out_path);
    return copied;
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
  return copy_range(fd, out_path, offset, count, nullptr, kPlainMode, Proven{nullptr, -1});
}

int copy_image_payload(const ImageFile& image, int slot, const char* out_path, unsigned mode) {
  const ImageEntry& e = image.header.entries[slot];
  const Proven proven{proof_recorded(image.proof, slot) ? &image.proof : nullptr, slot};
  return copy_range(image.fd.get(), out_path, e.offset, e.size, &e.crc32, mode, proven);
}

int analysis_img(const ImageFile& image, char* message) {
  const char* path = image.path;
  if (path == nullptr) {
    report(message, "%s\n", "analysis_img===Please input datafile\n");
    return -1;
  }
  printf("==============name %s=\n", path);
  switch (image_header_status(image)) {
    case kHeaderRead:
      break;
    case kHeaderNotOpened:
      report(message, "%s\n", "analysis_img===open output imager\n");
      return -1;
    case kHeaderNoStatus:
      report(message, "%s\n", "analysis_img===fstat output imager\n");
      return -1;
    case kHeaderTooSmall:
      snprintf(message, kMessageBufferSize, "Bad size:%lu \"%s\" is no valid image\n",
               static_cast<unsigned long>(image.size()), path);
      perror(message);
      return -1;
    case kHeaderShortRead:
      report(message, "%s\n", "analysis_img===read output imager\n");
      return -1;
  }

  char out_path[kPathSize];
  char name[kImageNameSize + 1];
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    const ImageEntry& e = image.header.entries[slot];
    memset(out_path, 0, sizeof(out_path));
    entry_name(e, name);
    if (!entry_has_payload(e) || strcmp(name, "cmd") != 0) continue;
    snprintf(out_path, sizeof(out_path), "%s", kCommandPath);
    printf("Create file: %s \n", out_path);
    // The copy is checked against the entry's CRC-32 (and, where the image
    // was verified, piece by piece against the verification) and made
    // executable before it appears at the path.
    const int copied = copy_image_payload(image, slot, out_path, kCommandMode);
    if (copied == kImageChanged) {
      // The line reaches standard error with the upgrade log.
      snprintf(message, kMessageBufferSize, "%s", kImageChangedLine);
      return kImageChanged;
    }
    if (copied != 0) {
      int saved = errno;
      snprintf(message, kMessageBufferSize, "write %s faild\n", out_path);
      errno = saved;
      perror(message);
      return -1;
    }
  }
  return 0;
}
