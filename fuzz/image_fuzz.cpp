// An image file as anyone might place it: the header decodes and encodes
// back to the same 2048 bytes, the listing, the CRC verification and the
// extraction of the update command never leave a descriptor open, and an
// extraction that succeeds leaves exactly the bytes of a "cmd" payload whose
// CRC they match; one that fails leaves nothing at the command's path.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/crc32.h"
#include "fuzz/fuzz_check.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "platform/platform.h"
#include "tests/support/host_root.h"
#include "tests/support/support.h"

namespace {

constexpr const char* kImage = "/dev/shm/updateFM.bin";
constexpr const char* kCommand = "/dev/shm/update";

// Whether `bytes` are the payload of one of the image's "cmd" entries with
// a matching CRC.
bool is_a_command_payload(const std::string& image, const ImageHeader& header,
                          const std::string& bytes) {
  for (const ImageEntry& e : header.entries) {
    char name[kImageNameSize + 1];
    entry_name(e, name);
    if (strcmp(name, "cmd") != 0 || !entry_has_payload(e)) continue;
    if (!entry_within(e, image.size())) continue;
    if (image.compare(e.offset, e.size, bytes) != 0) continue;
    if (crc32(0, bytes.data(), bytes.size()) == e.crc32) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::HostRootPlatform* board = [] {
    auto* p = new testsupport::HostRootPlatform();
    platform::install(p);
    fuzz_quiet_stdout();
    return p;
  }();
  const std::string image(reinterpret_cast<const char*>(data), size);
  board->put_file(kImage, image);
  board->unlink(kCommand);
  const int open_before = board->open_files();

  if (size >= kImageHeaderSize) {
    ImageHeader header;
    decode_image_header(data, &header);
    unsigned char again[kImageHeaderSize];
    encode_image_header(header, again);
    FUZZ_CHECK(memcmp(again, data, kImageHeaderSize) == 0);
  }

  int listed, verified, extracted;
  {
    ImageFile file;
    image_open(kImage, &file);
    FUZZ_CHECK(file.opened());
    listed = list_image_info(file);
    verified = check_img_crc(&file);
    // What the verification recorded holds for the file's bytes, and a
    // byte changed in a recorded piece fails its proof.
    for (int slot = 0; verified == 0 && slot < kImageEntryCount; ++slot) {
      if (!proof_recorded(file.proof, slot)) continue;
      const PayloadProof& p = file.proof.payloads[slot];
      FUZZ_CHECK(p.offset == file.header.entries[slot].offset);
      // What was read lies within the file (an entry may start past its end).
      FUZZ_CHECK(p.verified <= p.size && (p.verified == 0 || p.offset + p.verified <= size));
      for (uint64_t at = 0; at < p.verified; at += kPieceSize) {
        const size_t n = std::min<uint64_t>(kPieceSize, p.verified - at);
        std::string piece = image.substr(p.offset + at, n);
        const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
        FUZZ_CHECK(proof_check_piece(file.proof, slot, at, bytes, n) == 0);
        piece[n / 2] ^= 0x10;
        FUZZ_CHECK(proof_check_piece(file.proof, slot, at, bytes, n) == kImageChanged);
        FUZZ_CHECK(proof_check_piece(file.proof, slot, at, bytes, n - 1) == kImageChanged);
      }
    }
    char message[kMessageBufferSize] = {};
    extracted = analysis_img(file, message);
  }
  FUZZ_CHECK(listed == 0 || listed == -1);
  FUZZ_CHECK(verified == 0 || verified == -1);
  FUZZ_CHECK(extracted == 0 || extracted == -1);
  FUZZ_CHECK(board->open_files() == open_before);

  const bool command_left = testsupport::file_exists(board->host(kCommand));
  if (extracted != 0) FUZZ_CHECK(!command_left);
  if (extracted == 0 && command_left) {
    ImageHeader header;
    FUZZ_CHECK(size >= kImageHeaderSize);
    decode_image_header(data, &header);
    FUZZ_CHECK(is_a_command_payload(image, header, testsupport::read_file(board->host(kCommand))));
  }
  return 0;
}
