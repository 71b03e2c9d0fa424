// The camera's public keys: one *.pub file each in /etc/update/keys (the
// suffix in any case), each the key as 64 hexadecimal digits, bare or below
// the public-key header. Whenever the key directory exists, images must be
// signed by one of the usable keys in it.
#ifndef IMAGE_KEYS_H_
#define IMAGE_KEYS_H_

#include "common/key_directory.h"
#include "image/signature.h"
#include "platform/platform.h"

inline constexpr char kKeySuffix[] = ".pub";

// The most names the key directory may hold, key files or not.
constexpr int kMaxKeyDirectoryNames = 1024;
constexpr int kMaxKeys = kMaxKeyDirectoryNames;
constexpr size_t kKeyPathSize = sizeof(kKeyDirectory) + platform::kDirectoryNameLength;

struct PublicKey {
  unsigned char key[kPublicKeySize];
  unsigned char id[kKeyIdSize];
  char path[kKeyPathSize];  // the key file's system path
};

struct KeyRing {
  int count;  // 0: no key directory, nothing is enforced
  PublicKey keys[kMaxKeys];
};

// Reads the key directory. 0 with no key when there is nothing at its path
// (nothing is enforced); 0 with the usable keys, in the order of their
// names, when there is at least one. A key file that fails the root-owned
// rule or holds no public key is skipped with one line on standard error
// naming it and why. kBadKey with the reason in `message`
// (kMessageBufferSize bytes, naming the directory), and no key, when
// something stands at the path but yields no usable key: a dangling link, a
// file, a directory that is not root's or that group or others may write,
// one that cannot be listed or holds more than kMaxKeyDirectoryNames names.
int load_key_ring(KeyRing* ring, char* message);

// The installed key with this id, or nullptr.
const PublicKey* find_key(const KeyRing& ring, const unsigned char id[kKeyIdSize]);

#endif  // IMAGE_KEYS_H_
