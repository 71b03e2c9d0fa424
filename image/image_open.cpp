// Opening an image and reading its header.
#include "image/image_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/platform.h"

namespace {

// Reads until `length` bytes have arrived or a read returns nothing or fails;
// the number of bytes that arrived.
size_t read_to_the_end(int fd, unsigned char* out, size_t length) {
  platform::Platform& os = platform::current();
  size_t got = 0;
  while (got < length) {
    ssize_t n = os.read(fd, out + got, length - got);
    // End of file and a failed read both stop the loop, and the caller sees either as a count
    // below length.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

ImageHeaderStatus read_image_header(const char* path, ImageHeaderReading reading,
                                    platform::UniqueFd* fd, ImageHeader* header, off_t* size) {
  // Closes whatever the holder had before, so after kHeaderNotOpened it is empty even when the
  // path is null.
  fd->reset();
  if (path == nullptr) return kHeaderNotOpened;
  platform::Platform& os = platform::current();
  fd->reset(os.open(path, O_RDONLY | O_CLOEXEC, 0));
  if (!fd->valid()) return kHeaderNotOpened;
  unsigned char raw[kImageHeaderSize] = {};
  if (reading == kSizeCheckedRead) {
    struct stat st;
    if (os.fstat(fd->get(), &st) != 0) return kHeaderNoStatus;
    // The cast keeps the comparison signed, as off_t is. The size is handed out only on this path.
    if (st.st_size < static_cast<off_t>(kImageHeaderSize)) {
      if (size != nullptr) *size = st.st_size;
      return kHeaderTooSmall;
    }
    // A single read has to deliver everything: fewer bytes count as a failure even if more would
    // follow.
    if (os.read(fd->get(), raw, sizeof(raw)) != static_cast<ssize_t>(sizeof(raw))) {
      return kHeaderShortRead;
    }
  } else if (read_to_the_end(fd->get(), raw, sizeof(raw)) < sizeof(raw)) {
    return kHeaderShortRead;
  }
  // The header is written only here, so with any other outcome the caller's copy is unchanged.
  decode_image_header(raw, header);
  return kHeaderRead;
}
