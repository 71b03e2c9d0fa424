// Signed images: a trailer of 128 bytes after the payloads carries an
// Ed25519 signature of the SHA-256 digest of every byte before the
// signature, and the public keys in /etc/update/keys decide which images
// `-u` and `-a` accept. Without a key nothing of this takes effect.
//
// The trailer, the last 128 bytes of a signed image:
//   0..7    "UPFWSIG1"
//   8..15   key id: the first 8 bytes of the SHA-256 of the public key
//   16..19  security epoch, 32-bit little-endian (0 for images signed
//           before epochs existed)
//   20..63  zero
//   64..127 Ed25519 signature (pure, RFC 8032) of the 32-byte SHA-256
//           digest of bytes 0 .. size - 65 of the file (header, payloads,
//           padding and the trailer's first 64 bytes)
#ifndef IMAGE_SIGNATURE_H_
#define IMAGE_SIGNATURE_H_

#include <stddef.h>
#include <stdint.h>

#include "common/result_codes.h"
#include "image/image.h"

constexpr size_t kTrailerSize = 128;
constexpr char kTrailerMagic[] = "UPFWSIG1";  // 8 bytes, no terminator in the file
constexpr size_t kTrailerMagicSize = 8;
constexpr size_t kKeyIdSize = 8;
constexpr size_t kKeyIdOffset = 8;
constexpr size_t kEpochOffset = 16;
constexpr size_t kTrailerSignedSize = 64;  // the trailer's bytes the signature covers
constexpr size_t kSignatureSize = 64;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSeedSize = 32;
constexpr size_t kDigestSize = 32;
// The smallest signed image: a header and a trailer.
constexpr uint64_t kMinSignedImageSize = kImageHeaderSize + kTrailerSize;

// Refusals of an image while keys are installed (kUnsignedImage to
// kHeldPayloadTooLarge) are named in common/result_codes.h.

// The first line of key files that say what they hold; a file of the hex
// digits alone is taken too.
inline constexpr char kPublicKeyHeader[] = "upfw ed25519 public key";
inline constexpr char kSecretKeyHeader[] = "upfw ed25519 secret key";

// What a key file's text says it holds.
enum class KeyKind {
  kBare,    // the hex digits alone
  kPublic,  // under kPublicKeyHeader
  kSecret,  // under kSecretKeyHeader
};

struct SignatureTrailer {
  unsigned char key_id[kKeyIdSize];
  uint32_t epoch;
  unsigned char signature[kSignatureSize];
};

// Decodes the last kTrailerSize bytes of a file; false when they do not
// start with the magic.
bool decode_trailer(const unsigned char* raw, SignatureTrailer* trailer);
// The trailer's first kTrailerSignedSize bytes (magic, key id, epoch, zeros).
void encode_trailer_head(const unsigned char key_id[kKeyIdSize], uint32_t epoch,
                         unsigned char* raw);
// The key id of a public key.
void public_key_id(const unsigned char key[kPublicKeySize], unsigned char id[kKeyIdSize]);
// Lower-case hexadecimal digits of `count` bytes into `out` (2 * count + 1).
void format_hex(const unsigned char* bytes, size_t count, char* out);
// A key file's text: 0 with the 32 bytes in `key` and what the text says
// it holds in `kind` (may be null), else -1. The key is 64 hexadecimal
// digits on the first line, or on the second below a first line of
// kPublicKeyHeader or kSecretKeyHeader; blanks (spaces, tabs) around a
// line's text are allowed, a line ends with LF, CR LF or the end of the
// text, and later lines are not looked at.
int parse_key_text(const char* text, size_t length, unsigned char key[kPublicKeySize],
                   KeyKind* kind);

#endif  // IMAGE_SIGNATURE_H_
