// Reading, listing and verifying the header and payloads of an image.
#include <stdio.h>
#include <string.h>

#include "common/crc32.h"
#include "common/packed.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace {

constexpr size_t kReadChunk = 1024;

// The common first steps of the readers: the image opened, its size checked
// and its whole header read: 0, or -1 after the message.
int opened_image(const ImageFile& image) {
  if (image.path == nullptr) {
    fputs("Please input datafile\n", stderr);
    return -1;
  }
  switch (image_header_status(image)) {
    case kHeaderRead:
      return 0;
    case kHeaderNotOpened:
      perror("open output imager");
      break;
    case kHeaderNoStatus:
      perror("fstat output imager");
      break;
    case kHeaderTooSmall:
      fprintf(stderr, "Bad size: \"%s\" is no valid image\n", image.path);
      break;
    case kHeaderShortRead:
      perror("read output imager");
      break;
  }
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

// Reads the entry's payload from its offset through one 1024-byte buffer,
// feeding the recorder: 0, or -1 when a read comes up short or the seek
// fails (the file ends before the payload does, also for an offset plus
// size that wraps past 4 GiB). `quiet`: no message, and a short payload
// simply ends the record (an entry without a name is not verified).
int read_payload(const ImageFile& image, int slot, bool quiet, ImageProof* proof) {
  platform::Platform& os = platform::current();
  const ImageEntry& e = image.header.entries[slot];
  PieceRecorder recorder;
  recorder_start(&recorder, proof, slot, e);
  int result = 0;
  if (os.lseek(image.fd.get(), static_cast<off_t>(e.offset), SEEK_SET) < 0) {
    if (!quiet) perror("lseek output imager");
    result = -1;
  }
  unsigned char buffer[kReadChunk];
  for (uint32_t count = 0; result == 0 && count < e.size;) {
    const uint32_t left = e.size - count;
    const size_t want = left < kReadChunk ? left : kReadChunk;
    const ssize_t got = os.read(image.fd.get(), buffer, want);
    if (got > 0) recorder_feed(&recorder, buffer, static_cast<size_t>(got));
    if (got != static_cast<ssize_t>(want)) {
      if (!quiet) perror("read output imager");
      result = -1;
      break;
    }
    count += static_cast<uint32_t>(want);
  }
  recorder_finish(&recorder);
  return result;
}

}  // namespace

int image_get_header_info(const ImageFile& image, ImageHeader* header) {
  if (opened_image(image) != 0) return -1;
  *header = image.header;
  return 0;
}

int list_image_info(const ImageFile& image) {
  if (image.path == nullptr) {
    fputs("Please input datafile\n", stderr);
    return -1;
  }
  ImageHeader header;
  memset(&header, 0, sizeof(header));
  if (image_get_header_info(image, &header) != 0) return -1;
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

int check_img_crc(ImageFile* image) { return check_img_crc_results(image, nullptr); }

int check_img_crc_results(ImageFile* image, PayloadCheck results[kImageEntryCount]) {
  if (results != nullptr) memset(results, 0, sizeof(PayloadCheck) * kImageEntryCount);
  if (opened_image(*image) != 0) return -1;
  const ImageHeader& header = image->header;
  // A signed image's payloads were read once already, by the verification
  // of its signature, from the very descriptor that is open here: their
  // CRCs and tags are taken from that pass.
  ImageProof* proof = &image->proof;
  const bool from_signature = proof->keyed;
  if (!from_signature) proof_begin(proof, false);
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
    if (!entry_has_payload(e)) continue;
    if (!entry_defined(e)) {
      // Not verified, but its bytes are recorded: whatever is written from
      // them later is what was read now.
      if (!from_signature) read_payload(*image, slot, true, proof);
      continue;
    }
    entry_name(e, name);
    printf("%s: \n", name);
    printf("offset  = 0x%08X\n", static_cast<unsigned>(e.offset));
    printf("size    = 0x%08X (%d K)\n", static_cast<unsigned>(e.size), payload_kib(e));
    printf("addr    = 0x%08X\n", static_cast<unsigned>(e.addr));
    printf("flag    = 0x%08X\n", static_cast<unsigned>(e.flag));
    print_date(e.date);
    printf("crc32   = 0x%08X\n", static_cast<unsigned>(e.crc32));
    print_version(e.version);
    if (!from_signature && read_payload(*image, slot, false, proof) != 0) return -1;
    const PayloadProof& p = proof->payloads[slot];
    note_check(results, slot, name, p.crc == e.crc32, p.crc, p.erased_unit);
    if (p.crc != e.crc32) {
      fprintf(stderr, "check_img_crc %s failed\n", name);
      return -1;
    }
  }
  return 0;
}
