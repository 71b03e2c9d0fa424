// Opening the image of a run once.
#include "image/image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "common/key_directory.h"
#include "platform/platform.h"

namespace {

// Clears the descriptor, status and header before the first check, so an object used again does
// not show an earlier image's header when this open fails.
ImageOpenStatus open_image(const char* path, int extra_flags, ImageFile* image) {
  image->path = path;
  image->fd.reset();
  image->status = kImageNotOpened;
  image->error = 0;
  image->header_bytes = 0;
  memset(&image->st, 0, sizeof(image->st));
  memset(image->raw_header, 0, sizeof(image->raw_header));
  memset(&image->header, 0, sizeof(image->header));
  proof_begin(&image->proof, false);
  if (path == nullptr) {
    image->error = EINVAL;
    return image->status;
  }
  platform::Platform& os = platform::current();
  // Without blocking: a FIFO with no writer, or a device, must not hold the
  // run (and the environment's lock) before it is refused.
  image->fd.reset(os.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags, 0));
  if (!image->fd.valid()) {
    image->error = errno;
    return image->status;
  }
  if (os.fstat(image->fd.get(), &image->st) != 0) {
    image->error = errno;
    image->status = kImageNoStatus;
    return image->status;
  }
  // The status is still kImageNotOpened here, so a directory or device is reported like a failed
  // open, with EINVAL as the reason.
  if (!S_ISREG(image->st.st_mode)) {
    image->fd.reset();
    image->error = EINVAL;
    return image->status;
  }
  // Not blocking was meant for the open alone; the reads that follow may wait for their data.
  if (os.set_blocking(image->fd.get()) != 0) {
    image->error = errno;
    image->fd.reset();
    return image->status;
  }
  // Set before the header is read: a 100-byte file counts as opened, and only header_bytes tells
  // that the header is incomplete.
  image->status = kImageOpened;
  while (image->header_bytes < kImageHeaderSize) {
    ssize_t n = os.read(image->fd.get(), image->raw_header + image->header_bytes,
                        kImageHeaderSize - image->header_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An error of 0 marks the end of the file, as opposed to a failed read.
      image->error = n == 0 ? 0 : errno;
      break;
    }
    image->header_bytes += static_cast<size_t>(n);
  }
  // A partial header is not decoded; the record stays zero, so no entry has a payload.
  if (image->header_bytes == kImageHeaderSize)
    decode_image_header(image->raw_header, &image->header);
  return image->status;
}

}  // namespace

ImageOpenStatus image_open(const char* path, ImageFile* image) {
  return open_image(path, 0, image);
}

ImageOpenStatus image_open_trusted(const char* path, ImageFile* image) {
  return open_image(path, O_NOFOLLOW, image);
}

ImageOpenStatus image_open_for_run(const char* path, ImageFile* image) {
  struct stat st;
  // lstat does not follow links, so even a dangling link at the path counts as keys.
  const bool keys = platform::current().lstat(kKeyDirectory, &st) == 0;
  return keys ? image_open_trusted(path, image) : image_open(path, image);
}

ImageHeaderStatus image_header_status(const ImageFile& image) {
  switch (image.status) {
    case kImageNotOpened:
      errno = image.error;
      return kHeaderNotOpened;
    case kImageNoStatus:
      errno = image.error;
      return kHeaderNoStatus;
    case kImageOpened:
      break;
  }
  // Checked before header_bytes, so a 100-byte file is too small rather than a short read.
  if (image.st.st_size < static_cast<off_t>(kImageHeaderSize)) return kHeaderTooSmall;
  if (image.header_bytes < kImageHeaderSize) {
    errno = image.error;
    return kHeaderShortRead;
  }
  return kHeaderRead;
}

ssize_t image_pread(const ImageFile& image, void* out, size_t length, uint64_t offset) {
  platform::Platform& os = platform::current();
  unsigned char* bytes = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < length) {
    ssize_t n =
        os.pread(image.fd.get(), bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes returns their count, so callers must compare the result with
      // length.
      return done == 0 ? -1 : static_cast<ssize_t>(done);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}
