// mkupfw's keys and signatures: making a key pair, signing an image while
// it is packed, and verifying a signed image as the camera would.
#ifndef TOOLS_UPFW_SIGN_H_
#define TOOLS_UPFW_SIGN_H_

#include <stdint.h>

#include <string>

#include "image/signature.h"

namespace mkupfw {

struct SigningKey {
  unsigned char public_key[kPublicKeySize];
  unsigned char secret_key[kSeedSize + kPublicKeySize];  // libsodium's form: seed, public key
};

// Writes PREFIX.key (the secret-key header line, then the 32-byte seed as
// 64 hexadecimal digits and a newline, mode 0600) and PREFIX.pub (the
// public-key header line and the public key the same way). Neither file is
// ever overwritten: when one exists nothing is written. 0, or 1 with one
// line in *error.
int generate_key(const std::string& prefix, std::string* error);
// Reads a secret key file (with the secret-key header, or the bare digits
// in a file not named *.pub); 0, 1 with one line in *error, or
// cmdline::kExitUsage with one line naming the file when it is a public key.
int read_signing_key(const std::string& path, SigningKey* key, std::string* error);
// Appends the trailer with `epoch` to the `size` bytes of the file open at
// `fd` (read and written at its end); 0, or 1 with one line in *error.
int append_signature(int fd, uint64_t size, const SigningKey& key, uint32_t epoch,
                     std::string* error);
// Verifies IMAGE against the key in PUB as update does on the camera (all
// but the file-owner rule); 0 with a line in *text, 1 with the camera's
// refusal in *error, or cmdline::kExitUsage with one line naming PUB when
// it is a secret key (its header, or a *.key name).
int verify_image(const std::string& pub, const std::string& image, std::string* text,
                 std::string* error);

}  // namespace mkupfw

#endif  // TOOLS_UPFW_SIGN_H_
