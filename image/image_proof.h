// The proof that bytes read from the image again are the bytes that were
// verified. The verification pass records a tag for every piece of
// kPieceSize bytes of every payload (every entry with a non-zero offset and
// size, named or not), counted from the payload's start; a later reader
// holds a whole piece, checks it against its tag, and only then uses it.
//
// With keys installed the tags are Poly1305 authenticators, each under its
// own key derived from a key drawn for the run from the kernel's random
// source: nobody who can change the file can compute them. Without keys a
// CRC-32 suffices: each piece's tag is the running CRC-32 of the payload up
// to the piece's end, so that a piece is checked from the tag before it and
// the last tag is the payload's CRC-32.
#ifndef IMAGE_IMAGE_PROOF_H_
#define IMAGE_IMAGE_PROOF_H_

#include <sodium.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "image/image.h"
#include "image/signature.h"

constexpr uint32_t kPieceSize = 64 * 1024;
constexpr size_t kRunKeySize = crypto_kdf_KEYBYTES;
constexpr size_t kMacTagSize = crypto_onetimeauth_BYTES;
constexpr size_t kCrcTagSize = 4;

// kImageChanged (image/signature.h) is the result of a reader that found the
// image changed since it was verified (exit status 202); it is returned as
// it is, with no partition bit. The line standard error shows for it (and
// -a's message buffer):
constexpr char kImageChangedLine[] = "The image changed after it was verified; nothing switched\n";

// What the verification recorded for one payload.
struct PayloadProof {
  bool recorded = false;  // the verification read this payload
  uint32_t offset = 0;
  uint32_t size = 0;
  uint64_t verified = 0;            // payload bytes it read (fewer when the file ended)
  uint32_t crc = 0;                 // CRC-32 of those bytes
  bool erased_unit = false;         // some kErasedUnit-byte unit of them is all 0xFF
  std::vector<unsigned char> tags;  // one tag per piece, in payload order
};

struct ImageProof {
  bool keyed = false;
  // Whether a pass records the tags. Only a benchmark turns this off, to
  // measure the pass alone: every later read of the image is then refused
  // (no tag matches). proof_begin() leaves it as it is.
  bool record_tags = true;
  unsigned char key[kRunKeySize] = {};
  PayloadProof payloads[kImageEntryCount];
  ~ImageProof() { sodium_memzero(key, sizeof(key)); }
};

// Starts a new record: keyed (the run's key drawn now through the platform,
// without blocking) or by CRC-32. 0, or -1 with errno when no key could be
// drawn. Every earlier record is dropped.
int proof_begin(ImageProof* proof, bool keyed);
// Whether the verification recorded the payload of `slot`.
bool proof_recorded(const ImageProof& proof, int slot);

// Records one payload while a pass reads it: its bytes are fed in order,
// in any lengths, then the record is finished.
struct PieceRecorder {
  ImageProof* proof = nullptr;
  int slot = -1;
  uint64_t fed = 0;  // payload bytes fed so far
  uint32_t payload_crc = 0;
  bool unit_erased = false;  // the current kErasedUnit-byte unit is all 0xFF so far
  crypto_onetimeauth_state mac;
};
void recorder_start(PieceRecorder* recorder, ImageProof* proof, int slot, const ImageEntry& entry);
void recorder_feed(PieceRecorder* recorder, const unsigned char* data, size_t length);
// Ends the record: the last tag, the count of bytes read, the CRC.
void recorder_finish(PieceRecorder* recorder);

// Checks the piece that starts at payload offset `at` (a multiple of
// kPieceSize) of `slot`: the `length` bytes a reader now holds of it (the
// piece's size, or fewer where the file ends). 0 when they are the bytes
// the verification read there, kImageChanged otherwise (also for a payload
// that was not recorded).
int proof_check_piece(const ImageProof& proof, int slot, uint64_t at, const unsigned char* data,
                      size_t length);

// The bytes of the piece at payload offset `at` of an entry of `size`
// bytes: kPieceSize, or what is left of the payload.
inline size_t piece_length(uint32_t size, uint64_t at) {
  const uint64_t left = at < size ? size - at : 0;
  return left < kPieceSize ? static_cast<size_t>(left) : kPieceSize;
}

#endif  // IMAGE_IMAGE_PROOF_H_
