// Enforcing signed images for `-u`, `-a` and upctl check: with keys
// installed, the image is verified before anything else looks at it, and
// every later read of it is proven to return the bytes verified.
#ifndef IMAGE_SIGNED_IMAGE_H_
#define IMAGE_SIGNED_IMAGE_H_

#include <stdint.h>

#include "image/image.h"
#include "image/image_file.h"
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
  uint32_t epoch;               // the trailer's security epoch (0 when unsigned)
  int code;                     // 0, or the refusal (kUnsignedImage ... kEntryInTrailer, -1)
};

// With keys installed: verifies the opened image and, when it is accepted,
// lets the marker files count only when they are root's. The pass records
// the CRC-32 and the tags of every payload (image/image_proof.h) under a key
// drawn for this run, so that every later read of the image is proven.
// Returns 0 (no key installed, or the image verified), or the refusal code
// with its one line in `message` (kMessageBufferSize bytes); -1 with the
// compatibility gate's texts when the image cannot be opened or read;
// kImageChanged when its header changed since it was opened; kUnsafeInput
// when, the signature verified, a file that tightens the gate or steers the
// plan is there and not root's (image/steering_files.h).
// `check` (may be null) receives what was found. When the signature
// verifies, image->epoch_verified and image->epoch hold the epoch of the
// trailer's bytes that the signature covered.
int enforce_image_signature(ImageFile* image, char* message, SignatureCheck* check);

// The verification itself, of the opened image against the keys of `ring`;
// with `owner_rule`, the file must be root's and writable by root only. 0 or
// the refusal, as above.
int verify_image_signature(ImageFile* image, const KeyRing& ring, bool owner_rule,
                           SignatureCheck* check, char* message);

// Reads the trailer of the opened image without keys: whether it is signed
// and by which key id (for upctl check on a board without keys).
void inspect_image_signature(const ImageFile& image, SignatureCheck* check);

// What an enforced run does right after the signature verified: a file
// that tightens the gate or steers the plan and is not root's refuses the
// image (kUnsafeInput, its line in `message`); else the marker files count
// from now on only when they are root's. 0 or kUnsafeInput.
int start_enforced_rules(char* message);

// The signature of an image read once as a stream, `size` bytes in all,
// ending in `tail` (its last kTrailerSize bytes, or fewer when `size` is
// smaller), whose bytes before the signature have the SHA-256 `digest`:
// the same refusals and lines as verify_image_signature, the image called
// `name` in them.
int verify_streamed_signature(const KeyRing& ring, const ImageHeader& header, uint64_t size,
                              const unsigned char tail[kTrailerSize],
                              const unsigned char digest[kDigestSize], const char* name,
                              SignatureCheck* check, char* message);

// Ends the marker rule of the run (for tests and repeated checks).
void end_signed_run();

#endif  // IMAGE_SIGNED_IMAGE_H_
