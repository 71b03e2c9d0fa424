// The image of one run, opened once: one descriptor, its status taken once,
// its header read and decoded once. Every reader of the run (the signature
// check, the gate, the listing, the CRC verification, the planner, the
// writer, the extraction and the pre-flight check) takes this object, so
// that all of them see one file, and the bytes read again after the
// verification are proven equal to the bytes verified (image/image_proof.h).
#ifndef IMAGE_IMAGE_FILE_H_
#define IMAGE_IMAGE_FILE_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "image/image.h"
#include "image/image_proof.h"
#include "platform/fd.h"

// How far opening got; errno of the failed step is in ImageFile::error.
enum ImageOpenStatus {
  kImageOpened = 0,  // a regular file, its status and the bytes of its header taken
  kImageNotOpened,   // no path, the open failed, or not a regular file (EINVAL)
  kImageNoStatus,    // fstat failed
};

struct ImageFile {
  const char* path = nullptr;  // as the caller gave it (not copied); null for none
  platform::UniqueFd fd;
  ImageOpenStatus status = kImageNotOpened;
  int error = 0;            // errno of the failed step
  struct stat st = {};      // the one fstat of the descriptor
  size_t header_bytes = 0;  // bytes of the header that arrived (up to kImageHeaderSize)
  unsigned char raw_header[kImageHeaderSize] = {};
  ImageHeader header = {};  // decoded when header_bytes == kImageHeaderSize
  ImageProof proof;         // the tags the verification recorded
  // The security epoch of the trailer the signature verified, as the
  // verification read it (with keys installed and the signature valid only).
  bool epoch_verified = false;
  uint32_t epoch = 0;

  ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  bool opened() const { return status == kImageOpened; }
  bool header_complete() const { return opened() && header_bytes == kImageHeaderSize; }
  uint64_t size() const { return static_cast<uint64_t>(st.st_size); }
};

// Opens the image at `path` read-only, without blocking (a FIFO, a device or
// a directory is refused at once with EINVAL and never read), takes its
// status, then reads the header's bytes (reads follow each other until
// kImageHeaderSize bytes arrived or the file ends) and decodes them. The
// outcome is kept in `image`; nothing is printed: each reader reports it in
// its own words. Returns image->status.
ImageOpenStatus image_open(const char* path, ImageFile* image);
// The same, the image taken as a file trusted for its owner (where
// signatures are enforced): a link at the path is not followed, and fails
// the open (ELOOP).
ImageOpenStatus image_open_trusted(const char* path, ImageFile* image);
// How a run opens its image: image_open_trusted where keys are installed
// (anything stands at the key directory's path), else image_open.
ImageOpenStatus image_open_for_run(const char* path, ImageFile* image);

// How a reader that checks the size first sees the opening.
enum ImageHeaderStatus {
  kHeaderRead = 0,   // the header is decoded
  kHeaderNotOpened,  // no path, or the image could not be opened
  kHeaderNoStatus,   // the image's status could not be read
  kHeaderTooSmall,   // the file is shorter than a header
  kHeaderShortRead,  // fewer than kImageHeaderSize bytes arrived
};
// The size check, then the header: what the listing, the CRC verification
// and the extraction report. Sets errno to the failed step's.
ImageHeaderStatus image_header_status(const ImageFile& image);

// Reads exactly `length` bytes at `offset` of the image (following short
// reads, retrying EINTR): the bytes that arrived (fewer at the end of the
// file), or -1 when a read failed before any byte arrived.
ssize_t image_pread(const ImageFile& image, void* out, size_t length, uint64_t offset);

#endif  // IMAGE_IMAGE_FILE_H_
