// Signed images: a trailer of 128 bytes after the payloads carries an
// Ed25519 signature of the SHA-256 digest of every byte before the
// signature, and the public keys in /etc/update/keys decide which images
// `-u` and `-a` accept. Without a key nothing of this takes effect.
//
// The trailer, the last 128 bytes of a signed image:
//   0..7    "UPFWSIG1"
//   8..15   key id: the first 8 bytes of the SHA-256 of the public key
//   16..63  zero
//   64..127 Ed25519 signature (pure, RFC 8032) of the 32-byte SHA-256
//           digest of bytes 0 .. size - 65 of the file (header, payloads,
//           padding and the trailer's first 64 bytes)
#ifndef IMAGE_SIGNATURE_H_
#define IMAGE_SIGNATURE_H_

#include <stddef.h>
#include <stdint.h>

#include "image/image.h"

constexpr size_t kTrailerSize = 128;
constexpr char kTrailerMagic[] = "UPFWSIG1";  // 8 bytes, no terminator in the file
constexpr size_t kTrailerMagicSize = 8;
constexpr size_t kKeyIdSize = 8;
constexpr size_t kKeyIdOffset = 8;
constexpr size_t kTrailerSignedSize = 64;  // the trailer's bytes the signature covers
constexpr size_t kSignatureSize = 64;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSeedSize = 32;
constexpr size_t kDigestSize = 32;
// The smallest signed image: a header and a trailer.
constexpr uint64_t kMinSignedImageSize = kImageHeaderSize + kTrailerSize;

// Refusals of an image while keys are installed; the process exits with the
// code's low 8 bits (208 to 203).
constexpr int kUnsignedImage = -48;   // no trailer
constexpr int kUnknownKey = -49;      // the key id names no installed key
constexpr int kBadSignature = -50;    // the signature does not verify
constexpr int kBadKey = -51;          // a key file or the key directory is unusable
constexpr int kUnsafeImage = -52;     // not root's, or writable by group or others
constexpr int kEntryInTrailer = -53;  // a payload entry reaches into the trailer

struct SignatureTrailer {
  unsigned char key_id[kKeyIdSize];
  unsigned char signature[kSignatureSize];
};

// Decodes the last kTrailerSize bytes of a file; false when they do not
// start with the magic.
bool decode_trailer(const unsigned char* raw, SignatureTrailer* trailer);
// The trailer's first kTrailerSignedSize bytes (magic, key id, zeros).
void encode_trailer_head(const unsigned char key_id[kKeyIdSize], unsigned char* raw);
// The key id of a public key.
void public_key_id(const unsigned char key[kPublicKeySize], unsigned char id[kKeyIdSize]);
// Lower-case hexadecimal digits of `count` bytes into `out` (2 * count + 1).
void format_hex(const unsigned char* bytes, size_t count, char* out);
// A key file's text: 0 with the 32 bytes in `key` when the first line is
// exactly 64 hexadecimal digits (ended by a newline or the end of the text),
// else -1.
int parse_key_text(const char* text, size_t length, unsigned char key[kPublicKeySize]);

#endif  // IMAGE_SIGNATURE_H_
