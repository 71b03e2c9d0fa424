// Opening an image and reading its header, for the readers that each report
// a failure in their own words.
#ifndef IMAGE_IMAGE_OPEN_H_
#define IMAGE_IMAGE_OPEN_H_

#include <sys/types.h>

#include "image/image.h"
#include "platform/fd.h"

// What became of reading the header; errno tells why a step failed.
enum ImageHeaderStatus {
  kHeaderRead = 0,   // the header is decoded
  kHeaderNotOpened,  // no path, or the image could not be opened
  kHeaderNoStatus,   // the image's status could not be read
  kHeaderTooSmall,   // the file is shorter than a header and was not read
  kHeaderShortRead,  // fewer than kImageHeaderSize bytes arrived
};

// How the header is taken from the file.
enum ImageHeaderReading {
  // The file's size is checked first, then the header is read in one read.
  kSizeCheckedRead,
  // Reads follow each other until the header is whole or the file ends.
  kReadsToTheEnd,
};

// Opens the image at `path` read-only and reads and decodes its header into
// `header`. Whatever the outcome, a descriptor that was opened is left in
// `fd`, so that the caller reports and closes in its own order. With
// kHeaderTooSmall the file's length is in `*size` when `size` is not null.
ImageHeaderStatus read_image_header(const char* path, ImageHeaderReading reading,
                                    platform::UniqueFd* fd, ImageHeader* header, off_t* size);

#endif  // IMAGE_IMAGE_OPEN_H_
