// Reading, listing and verifying the header and payloads of an image.
#include <stdio.h>
#include <string.h>

#include "common/crc32.h"
#include "common/packed.h"
#include "image/image.h"
#include "image/image_open.h"
#include "image/signed_image.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace {

constexpr size_t kReadChunk = 1024;

// The common first steps of the readers: open the image, check its size and
// read the whole header. Leaves the descriptor open in `fd` on success.
int open_image(const char* path, platform::UniqueFd* fd, ImageHeader* header) {
  if (path == nullptr) {
    fputs("Please input datafile\n", stderr);
    return -1;
  }
  switch (read_image_header(path, kSizeCheckedRead, fd, header, nullptr)) {
    case kHeaderRead:
      return 0;
    case kHeaderNotOpened:
      perror("open output imager");
      break;
    case kHeaderNoStatus:
      perror("fstat output imager");
      break;
    case kHeaderTooSmall:
      fprintf(stderr, "Bad size: \"%s\" is no valid image\n", path);
      break;
    case kHeaderShortRead:
      perror("read output imager");
      break;
  }
  fd->reset();
  return -1;
}

void print_date(uint32_t date) {
  char text[kDateTextSize];
  format_date(text, sizeof(text), date);
  printf("date    = %s\n", text);
}

void print_version(uint32_t version) {
  char text[kVersionTextSize];
  format_version(text, sizeof(text), version);
  printf("version = %s\n", text);
}

int payload_kib(const ImageEntry& e) { return static_cast<int>(e.size / 1024); }

// Streams `size` bytes from the descriptor's position through one 1024-byte
// buffer; 0 with the CRC-32 in `crc`, or -1 when a read comes up short.
// Whether `length` bytes are all 0xFF.
bool all_erased(const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (data[i] != 0xFF) return false;
  return true;
}

// The CRC-32 of the next `size` bytes of the file. With `erased_unit`, also
// whether any kErasedUnit-byte unit of them (counted from their start, the
// last one possibly shorter) is all 0xFF.
int crc_of_range(int fd, uint32_t size, uint32_t* crc, bool* erased_unit) {
  platform::Platform& os = platform::current();
  unsigned char buffer[kReadChunk];
  static_assert(kReadChunk % kErasedUnit == 0, "units lie within one read");
  uint32_t running = 0;
  uint32_t count = 0;
  while (count < size) {
    uint32_t left = size - count;
    size_t want = left < kReadChunk ? left : kReadChunk;
    ssize_t got = os.read(fd, buffer, want);
    if (got != static_cast<ssize_t>(want)) return -1;
    running = crc32(running, buffer, want);
    if (erased_unit != nullptr && !*erased_unit) {
      for (size_t at = 0; at < want && !*erased_unit; at += kErasedUnit) {
        const size_t unit = want - at < kErasedUnit ? want - at : kErasedUnit;
        *erased_unit = all_erased(buffer + at, unit);
      }
    }
    count += static_cast<uint32_t>(want);
  }
  *crc = running;
  return 0;
}

}  // namespace

int image_get_header_info(const char* path, ImageHeader* header) {
  platform::UniqueFd fd;
  return open_image(path, &fd, header);
}

int list_image_info(const char* path) {
  if (path == nullptr) {
    fputs("Please input datafile\n", stderr);
    return -1;
  }
  ImageHeader header;
  memset(&header, 0, sizeof(header));
  if (image_get_header_info(path, &header) != 0) return -1;
  printf("Image info: \n");
  char name[kImageNameSize + 1];
  for (const ImageEntry& e : header.entries) {
    if (!entry_defined(e)) continue;
    entry_name(e, name);
    printf("%s: \n", name);
    if (entry_has_payload(e)) {
      printf("offset  = 0x%08X\n", static_cast<unsigned>(e.offset));
      printf("size    = %d K\n", payload_kib(e));
      printf("addr    = 0x%08X\n", static_cast<unsigned>(e.addr));
      printf("flag    = 0x%08X\n", static_cast<unsigned>(e.flag));
      print_date(e.date);
      printf("crc32   = 0x%08X\n", static_cast<unsigned>(e.crc32));
    }
    print_version(e.version);
  }
  return 0;
}

namespace {

// Keeps what the verification found for one slot, when the caller asked.
void note_check(PayloadCheck* results, int slot, const char* name, bool ok, uint32_t computed,
                bool erased_unit) {
  if (results == nullptr) return;
  results[slot].checked = true;
  results[slot].ok = ok;
  results[slot].computed = computed;
  results[slot].erased_unit = erased_unit;
  memcpy(results[slot].name, name, kImageNameSize + 1);
}

}  // namespace

int check_img_crc(const char* path) { return check_img_crc_results(path, nullptr); }

int check_img_crc_results(const char* path, PayloadCheck results[kImageEntryCount]) {
  if (results != nullptr) memset(results, 0, sizeof(PayloadCheck) * kImageEntryCount);
  platform::UniqueFd fd;
  ImageHeader header;
  memset(&header, 0, sizeof(header));
  if (open_image(path, &fd, &header) != 0) return -1;
  platform::Platform& os = platform::current();
  char name[kImageNameSize + 1];
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    const ImageEntry& e = header.entries[slot];
    if (!entry_has_payload(e) && e.crc32 != 0) {
      // A CRC promises a payload: without one the entry cannot be verified,
      // and would otherwise pass only to fail after the partitions are written.
      entry_name(e, name);
      note_check(results, slot, name, false, 0, false);
      fprintf(stderr, "check_img_crc %s failed\n", name);
      return -1;
    }
    if (!entry_defined(e) || !entry_has_payload(e)) continue;
    entry_name(e, name);
    printf("%s: \n", name);
    printf("offset  = 0x%08X\n", static_cast<unsigned>(e.offset));
    printf("size    = 0x%08X (%d K)\n", static_cast<unsigned>(e.size), payload_kib(e));
    printf("addr    = 0x%08X\n", static_cast<unsigned>(e.addr));
    printf("flag    = 0x%08X\n", static_cast<unsigned>(e.flag));
    print_date(e.date);
    printf("crc32   = 0x%08X\n", static_cast<unsigned>(e.crc32));
    print_version(e.version);
    uint32_t crc = 0;
    bool erased_unit = false;
    // A signed image's payloads were read once already, by the verification
    // of its signature, from the very file that is open here.
    if (!verified_payload_crc(path, e, &crc, &erased_unit)) {
      if (os.lseek(fd.get(), static_cast<off_t>(e.offset), SEEK_SET) < 0) {
        perror("lseek output imager");
        return -1;
      }
      // A payload running past the end of the file (also one whose offset
      // plus size wraps past 4 GiB) comes up short here.
      if (crc_of_range(fd.get(), e.size, &crc, results != nullptr ? &erased_unit : nullptr) != 0) {
        perror("read output imager");
        return -1;
      }
    }
    note_check(results, slot, name, crc == e.crc32, crc, erased_unit);
    if (crc != e.crc32) {
      fprintf(stderr, "check_img_crc %s failed\n", name);
      return -1;
    }
  }
  return 0;
}
