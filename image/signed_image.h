// Enforcing signed images for `-u`, `-a` and upctl check: with keys
// installed, the image is verified before anything else looks at it, and
// the rest of the run reads only the file that was verified.
#ifndef IMAGE_SIGNED_IMAGE_H_
#define IMAGE_SIGNED_IMAGE_H_

#include <stdint.h>

#include "image/image.h"
#include "image/keys.h"
#include "image/signature.h"

// What the verification found.
struct SignatureCheck {
  bool enforced;  // at least one key is installed (or the keys are unusable)
  int key_count;  // keys installed
  bool examined;  // the image's trailer was looked at
  bool signed_;   // the image ends in a trailer
  unsigned char key_id[kKeyIdSize];
  char key_path[kKeyPathSize];  // the installed key with that id ("" for none)
  bool valid;                   // the signature verifies with that key
  int code;                     // 0, or the refusal (kUnsignedImage ... kEntryInTrailer, -1)
};

// With keys installed: verifies the image at `path` and, when it is
// accepted, pins the verified descriptor for `path` (every later open of
// the path reads that file) and lets the marker files count only when they
// are root's. Returns 0 (no key installed, or the image verified), or the
// refusal code with its one line in `message` (kMessageBufferSize bytes);
// -1 with the compatibility gate's texts when the image cannot be opened or
// read. `check` (may be null) receives what was found.
int enforce_image_signature(const char* path, char* message, SignatureCheck* check);

// The verification itself, of the image open at `fd` (named `path` in the
// messages) against the keys of `ring`; with `owner_rule`, the file must be
// root's and writable by root only. 0 or the refusal, as above; nothing is
// pinned.
int verify_image_signature(int fd, const char* path, const KeyRing& ring, bool owner_rule,
                           SignatureCheck* check, char* message);

// Reads the trailer of the image at `path` without keys: whether it is
// signed and by which key id (for upctl check on a board without keys).
void inspect_image_signature(const char* path, SignatureCheck* check);

// Whether a verified image is pinned for this run.
bool signed_run_active();

// When the image at `path` was verified in this run, the CRC-32 of the
// entry's payload (and whether some kErasedUnit-byte unit of it is all
// 0xFF), computed by the verification's one pass over the file: true, or
// false when the payload has to be read.
bool verified_payload_crc(const char* path, const ImageEntry& entry, uint32_t* crc,
                          bool* erased_unit);

// Ends the run's pin and the marker rule (for tests and repeated checks).
void end_signed_run();

#endif  // IMAGE_SIGNED_IMAGE_H_
