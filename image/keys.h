// The camera's public keys: one *.pub file each in /etc/update/keys, the
// key as 64 hexadecimal digits on its first line. With at least one of them
// installed, images must be signed by one of the keys.
#ifndef IMAGE_KEYS_H_
#define IMAGE_KEYS_H_

#include "image/signature.h"
#include "platform/platform.h"

inline constexpr char kKeyDirectory[] = "/etc/update/keys";
inline constexpr char kKeySuffix[] = ".pub";

constexpr int kMaxKeys = platform::kMaxDirectoryEntries;
constexpr size_t kKeyPathSize = sizeof(kKeyDirectory) + platform::kDirectoryNameLength;

struct PublicKey {
  unsigned char key[kPublicKeySize];
  unsigned char id[kKeyIdSize];
  char path[kKeyPathSize];  // the key file's system path
};

struct KeyRing {
  int count;  // 0: no key installed, nothing is enforced
  PublicKey keys[kMaxKeys];
};

// Reads every key file, in the order of their names. 0 with the keys in
// `ring` (none when the directory is missing or holds no *.pub), or kBadKey
// with the reason, naming the file or the directory, in `message`
// (kMessageBufferSize bytes): a key directory that exists but cannot be
// listed, or a key file that cannot be read or is no key, turns every image
// away.
int load_key_ring(KeyRing* ring, char* message);

// The installed key with this id, or nullptr.
const PublicKey* find_key(const KeyRing& ring, const unsigned char id[kKeyIdSize]);

#endif  // IMAGE_KEYS_H_
