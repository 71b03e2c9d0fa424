/*
 * Makes, reads and applies the Ed25519 keys that sign upgrade images. generate_key() stores only a
 * random seed as the secret, and read_signing_key() derives the same key pair from it again.
 * append_signature() reads a finished image back, hashes it together with the trailer's head and
 * writes head and signature behind it, so the caller must have written the header by then.
 * verify_image() stands apart from that path: it puts one public key in a key ring and runs the
 * image library's signature check on the file.
 */
#include "tools/upfw_sign.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/command_line.h"
#include "image/keys.h"
#include "image/sha256.h"
#include "image/signed_image.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace mkupfw {

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string system_error(const std::string& what) { return what + ": " + strerror(errno); }

// A key file's text: the header line, then the key's digits.
std::string key_file_text(const char* header, const unsigned char* bytes, size_t count) {
  // Two digits per byte and one place for the terminator, which the concatenation below relies on.
  std::vector<char> hex(2 * count + 1);
  format_hex(bytes, count, hex.data());
  return std::string(header) + "\n" + hex.data() + "\n";
}

// Compares the end of the path without regard to case, so CAM.KEY counts as .key as well.
bool named(const std::string& path, const char* suffix) {
  const size_t n = strlen(suffix);
  return path.size() >= n && strcasecmp(path.c_str() + path.size() - n, suffix) == 0;
}

bool write_all(int fd, const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates `path` with `text`, never replacing a file; 0, or 1.
int create_new(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
  // O_EXCL makes the open fail on an existing file or a symbolic link in its place, so the
  // unlink() below runs only after this call has created the file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = system_error("cannot create " + path);
    return 1;
  }
  // The mode exactly, whatever the file-creation mask.
  bool ok = fchmod(fd, mode) == 0 && write_all(fd, text.data(), text.size());
  if (close(fd) != 0) ok = false;
  if (!ok) {
    *error = system_error("cannot write " + path);
    unlink(path.c_str());
    return 1;
  }
  return 0;
}

// The start of a small key file; 0, or 1.
int read_key_text(const std::string& path, std::string* text, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = system_error("cannot read " + path);
    return 1;
  }
  // One read of at most 256 bytes; whatever lies beyond is ignored, and parse_key_text() decides
  // whether the text holds a key.
  char buffer[256];
  ssize_t n = read(fd, buffer, sizeof(buffer));
  int saved = errno;
  close(fd);
  if (n < 0) {
    errno = saved;
    *error = system_error("cannot read " + path);
    return 1;
  }
  text->assign(buffer, static_cast<size_t>(n));
  return 0;
}

}  // namespace

int generate_key(const std::string& prefix, std::string* error) {
  if (sodium_init() < 0) {
    *error = "cannot initialise libsodium";
    return 1;
  }
  const std::string key_path = prefix + ".key";
  const std::string pub_path = prefix + ".pub";
  struct stat st;
  // Both names are checked before anything is written, so an old .pub does not turn up after the
  // .key was made. lstat() also sees a link that points nowhere; O_EXCL in create_new() still
  // covers a file that appears in between.
  for (const std::string& path : {key_path, pub_path}) {
    if (lstat(path.c_str(), &st) == 0) {
      *error = path + " exists: keys are never overwritten";
      return 1;
    }
  }
  unsigned char seed[kSeedSize];
  SigningKey key;
  randombytes_buf(seed, sizeof(seed));
  crypto_sign_seed_keypair(key.public_key, key.secret_key, seed);
  std::string seed_text = key_file_text(kSecretKeyHeader, seed, sizeof(seed));
  sodium_memzero(seed, sizeof(seed));
  int r = create_new(key_path, seed_text, 0600, error);
  sodium_memzero(seed_text.data(), seed_text.size());
  // Wiped before r is looked at, so success and failure both pass through it; the public half
  // stays, as the .pub file is written from it.
  sodium_memzero(key.secret_key, sizeof(key.secret_key));
  if (r != 0) return r;
  if (create_new(pub_path, key_file_text(kPublicKeyHeader, key.public_key, sizeof(key.public_key)),
                 0644, error) != 0) {
    // Half a pair is of no use, and a .key left behind would block the next run with this prefix.
    unlink(key_path.c_str());
    return 1;
  }
  return 0;
}

int read_signing_key(const std::string& path, SigningKey* key, std::string* error) {
  const std::string wrong = "--sign needs a secret key, and " + path + " is a public key";
  // The name is checked before the file is opened and the header line after parsing, so a renamed
  // public key with its header is still caught.
  if (named(path, kKeySuffix)) {
    *error = wrong + " (its name ends in .pub)";
    return cmdline::kExitUsage;
  }
  std::string text;
  if (read_key_text(path, &text, error) != 0) return 1;
  unsigned char seed[kSeedSize];
  KeyKind kind = KeyKind::kBare;
  int parsed = parse_key_text(text.data(), text.size(), seed, &kind);
  sodium_memzero(text.data(), text.size());
  if (parsed == 0 && kind == KeyKind::kPublic) {
    sodium_memzero(seed, sizeof(seed));
    *error = wrong + " (its first line says so)";
    return cmdline::kExitUsage;
  }
  if (parsed != 0) {
    *error = path + " holds no key (64 hexadecimal digits on a line)";
    return 1;
  }
  crypto_sign_seed_keypair(key->public_key, key->secret_key, seed);
  sodium_memzero(seed, sizeof(seed));
  return 0;
}

int append_signature(int fd, uint64_t size, const SigningKey& key, uint32_t epoch,
                     std::string* error) {
  unsigned char id[kKeyIdSize];
  public_key_id(key.public_key, id);
  unsigned char head[kTrailerSignedSize];
  encode_trailer_head(id, epoch, head);
  Sha256 state;
  sha256_init(&state);
  std::vector<unsigned char> buffer(kChunk);
  for (uint64_t at = 0; at < size;) {
    size_t want = size - at < kChunk ? static_cast<size_t>(size - at) : kChunk;
    ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? system_error("cannot read the image back") : "the image became shorter";
      return 1;
    }
    sha256_update(&state, buffer.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  // The head goes into the digest after the image, so the signature also fixes the key id and the
  // epoch.
  sha256_update(&state, head, sizeof(head));
  unsigned char digest[kDigestSize];
  sha256_final(&state, digest);
  unsigned char signature[kSignatureSize];
  crypto_sign_detached(signature, nullptr, digest, sizeof(digest), key.secret_key);
  if (pwrite(fd, head, sizeof(head), static_cast<off_t>(size)) !=
          static_cast<ssize_t>(sizeof(head)) ||
      pwrite(fd, signature, sizeof(signature), static_cast<off_t>(size + sizeof(head))) !=
          static_cast<ssize_t>(sizeof(signature))) {
    *error = system_error("cannot write the image");
    return 1;
  }
  return 0;
}

int verify_image(const std::string& pub, const std::string& image, std::string* text,
                 std::string* error) {
  const std::string wrong = "--verify needs a public key, and " + pub + " is a secret key";
  if (named(pub, ".key")) {
    *error = wrong + " (its name ends in .key)";
    return cmdline::kExitUsage;
  }
  std::string key_text;
  if (read_key_text(pub, &key_text, error) != 0) return 1;
  // One static ring serves all calls, so each call sets its count, key, id and path again and two
  // calls must not overlap.
  static KeyRing ring;
  ring.count = 1;
  PublicKey& key = ring.keys[0];
  KeyKind kind = KeyKind::kBare;
  int parsed = parse_key_text(key_text.data(), key_text.size(), key.key, &kind);
  // Wiped before the kind is tested, since the file may turn out to hold a secret key; for the
  // same reason the copy in the static ring is cleared below.
  sodium_memzero(key_text.data(), key_text.size());
  if (parsed == 0 && kind == KeyKind::kSecret) {
    sodium_memzero(key.key, sizeof(key.key));
    *error = wrong + " (its first line says so)";
    return cmdline::kExitUsage;
  }
  if (parsed != 0) {
    *error = pub + " holds no key (64 hexadecimal digits on a line)";
    return 1;
  }
  public_key_id(key.key, key.id);
  snprintf(key.path, sizeof(key.path), "%s", pub.c_str());
  // The image is a file of this host.
  platform::install(platform::linux_platform());
  ImageFile file;
  if (image_open(image.c_str(), &file) != kImageOpened) {
    // image_open() leaves its error number in the ImageFile, while system_error() reads errno, so
    // it is moved there.
    errno = file.error;
    *error = system_error("cannot read " + image);
    return 1;
  }
  SignatureCheck check;
  memset(&check, 0, sizeof(check));
  char message[kMessageBufferSize] = {};
  int code = verify_image_signature(&file, ring, false, &check, message);
  if (code != 0) {
    // The message may end in newlines, which are dropped so that the code can follow on the same
    // line.
    std::string line = message;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    *error = line + " (update refuses it with " + std::to_string(code) + ")";
    return 1;
  }
  char id[2 * kKeyIdSize + 1];
  format_hex(key.id, kKeyIdSize, id);
  *text = image + ": signature verified with key " + id + " (" + pub + ")\n";
  return 0;
}

}  // namespace mkupfw
