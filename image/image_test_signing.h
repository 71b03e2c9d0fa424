// Test support: keys made from a fixed seed, images signed with them, and
// key files put on a test root.
#ifndef IMAGE_IMAGE_TEST_SIGNING_H_
#define IMAGE_IMAGE_TEST_SIGNING_H_

#include <sodium.h>
#include <string.h>

#include <string>

#include "image/signature.h"

namespace imagetest {

struct TestKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];

  // The text of its *.pub file.
  std::string pub_text() const {
    char hex[2 * kPublicKeySize + 1];
    format_hex(public_key, kPublicKeySize, hex);
    return std::string(hex) + "\n";
  }
  std::string id_hex() const {
    unsigned char id[kKeyIdSize];
    public_key_id(public_key, id);
    char hex[2 * kKeyIdSize + 1];
    format_hex(id, kKeyIdSize, hex);
    return hex;
  }
};

inline TestKey make_key(unsigned char seed_byte) {
  TestKey key;
  unsigned char seed[crypto_sign_SEEDBYTES];
  memset(seed, seed_byte, sizeof(seed));
  crypto_sign_seed_keypair(key.public_key, key.secret_key, seed);
  return key;
}

// The image's bytes with a trailer signed by `key` appended.
inline std::string sign(const std::string& image, const TestKey& key, uint32_t epoch = 0) {
  unsigned char id[kKeyIdSize];
  public_key_id(key.public_key, id);
  unsigned char head[kTrailerSignedSize];
  encode_trailer_head(id, epoch, head);
  std::string out = image;
  out.append(reinterpret_cast<const char*>(head), sizeof(head));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(out.data()), out.size());
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, digest, sizeof(digest), key.secret_key);
  out.append(reinterpret_cast<const char*>(signature), sizeof(signature));
  return out;
}

}  // namespace imagetest

#endif  // IMAGE_IMAGE_TEST_SIGNING_H_
