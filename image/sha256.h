// SHA-256 for the signed image's digest, key ids and the packer's
// signatures, computed by libcrypto's implementation, which picks the CPU's
// SHA instructions (x86-64) or its NEON code (32-bit ARM) at run time.
#ifndef IMAGE_SHA256_H_
#define IMAGE_SHA256_H_

#include <stddef.h>

constexpr size_t kSha256Size = 32;

// A digest in progress. Its bytes are the library's own state, kept here so
// that callers need none of the library's headers.
struct Sha256 {
  alignas(8) unsigned char state[112];
};

void sha256_init(Sha256* hash);
void sha256_update(Sha256* hash, const void* data, size_t length);
// The digest of everything fed since sha256_init; the state is then spent.
void sha256_final(Sha256* hash, unsigned char digest[kSha256Size]);
// The digest of one buffer.
void sha256(const void* data, size_t length, unsigned char digest[kSha256Size]);

#endif  // IMAGE_SHA256_H_
