// The one user of libcrypto: its low-level SHA-256 functions. They are
// marked deprecated in favour of the library's generic digest interface,
// which would bring most of the library into the camera's static program;
// only this file uses them, so only this file silences that warning.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "image/sha256.h"

#include <openssl/sha.h>

#include <new>

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256::state), "the state holds the library's");
static_assert(alignof(SHA256_CTX) <= alignof(Sha256), "the state is aligned as the library's");
static_assert(kSha256Size == SHA256_DIGEST_LENGTH, "the digest's size");

namespace {

SHA256_CTX* context(Sha256* hash) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(hash->state));
}

}  // namespace

// The three functions cannot fail on a valid context (they return 1).
void sha256_init(Sha256* hash) { SHA256_Init(new (hash->state) SHA256_CTX); }

void sha256_update(Sha256* hash, const void* data, size_t length) {
  SHA256_Update(context(hash), data, length);
}

void sha256_final(Sha256* hash, unsigned char digest[kSha256Size]) {
  SHA256_Final(digest, context(hash));
}

void sha256(const void* data, size_t length, unsigned char digest[kSha256Size]) {
  Sha256 hash;
  sha256_init(&hash);
  sha256_update(&hash, data, length);
  sha256_final(&hash, digest);
}
