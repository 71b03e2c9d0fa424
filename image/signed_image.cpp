// The verification of a signed image: the file's status, the trailer, the
// key, the payload entries, and one pass over the file for the digest and
// every payload's CRC-32; then the pin of the verified descriptor.
#include "image/signed_image.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "common/crc32.h"
#include "common/markers.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/root_owned_files.h"

namespace {

constexpr size_t kPassChunk = 64 * 1024;
static_assert(kPassChunk % kErasedUnit == 0, "units of aligned payloads lie within one read");
constexpr size_t kPathSize = 256;

// What the pass computed for one payload.
struct PayloadPass {
  bool computed;
  uint32_t offset;
  uint32_t size;
  uint32_t crc;
  bool erased_unit;  // some kErasedUnit-byte unit is all 0xFF
  bool unit_erased;  // the unit being read is all 0xFF so far
};

// The run's verified image.
struct VerifiedImage {
  bool active;
  char path[kPathSize];
  PayloadPass payloads[kImageEntryCount];
};
VerifiedImage g_verified;

platform::Platform* g_below = nullptr;  // the platform under the marker rule
platform::RootOwnedFiles* g_markers = nullptr;
alignas(platform::RootOwnedFiles) unsigned char g_marker_storage[sizeof(platform::RootOwnedFiles)];

unsigned char g_chunk[kPassChunk];

bool all_erased(const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (data[i] != 0xFF) return false;
  return true;
}

// Feeds the part of the chunk at file offset `at` that belongs to the
// payload: its CRC, and its kErasedUnit-byte units counted from its start.
void feed_payload(PayloadPass* p, uint64_t at, const unsigned char* chunk, size_t length) {
  const uint64_t start = p->offset;
  const uint64_t end = start + p->size;
  uint64_t from = at > start ? at : start;
  const uint64_t to = at + length < end ? at + length : end;
  if (from >= to) return;
  p->crc = crc32(p->crc, chunk + (from - at), static_cast<size_t>(to - from));
  while (from < to) {
    const uint64_t in_unit = (from - start) % kErasedUnit;
    uint64_t n = kErasedUnit - in_unit;
    if (n > to - from) n = to - from;
    if (in_unit == 0) p->unit_erased = true;
    p->unit_erased = p->unit_erased && all_erased(chunk + (from - at), static_cast<size_t>(n));
    from += n;
    if ((from - start) % kErasedUnit == 0 || from == end) {
      if (p->unit_erased) p->erased_unit = true;
    }
  }
}

// Reads `length` bytes at `offset` whole; false when they do not all arrive.
bool read_at(int fd, unsigned char* out, size_t length, uint64_t offset) {
  platform::Platform& os = platform::current();
  size_t done = 0;
  while (done < length) {
    ssize_t n = os.pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The one pass: the SHA-256 digest of the first `signed_size` bytes, and
// the CRC-32 of every payload in `payloads` (all within those bytes).
bool digest_pass(int fd, uint64_t signed_size, PayloadPass* payloads,
                 unsigned char digest[kDigestSize]) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (uint64_t at = 0; at < signed_size;) {
    size_t n = signed_size - at < kPassChunk ? static_cast<size_t>(signed_size - at) : kPassChunk;
    if (!read_at(fd, g_chunk, n, at)) return false;
    crypto_hash_sha256_update(&state, g_chunk, n);
    for (int slot = 0; slot < kImageEntryCount; ++slot) {
      if (payloads[slot].computed) feed_payload(&payloads[slot], at, g_chunk, n);
    }
    at += n;
  }
  crypto_hash_sha256_final(&state, digest);
  return true;
}

// The compatibility gate's way of reporting an image it cannot read.
int unreadable(char* message, const char* what) {
  int saved = errno;
  snprintf(message, kMessageBufferSize, "%s\n", what);
  errno = saved;
  perror(message);
  return -1;
}

int refuse(SignatureCheck* check, int code) {
  check->code = code;
  return code;
}

// Lets the marker files count only when they are root's, for the rest of
// the run: a wrapper over the platform installed now.
void install_marker_rule() {
  if (g_markers != nullptr) return;
  g_below = &platform::current();
  g_markers =
      new (g_marker_storage) platform::RootOwnedFiles(g_below, kMarkerFiles, kMarkerFileCount);
  platform::install(g_markers);
}

}  // namespace

int verify_image_signature(int fd, const char* path, const KeyRing& ring, bool owner_rule,
                           SignatureCheck* check, char* message) {
  platform::Platform& os = platform::current();
  struct stat st;
  if (os.fstat(fd, &st) != 0) return refuse(check, unreadable(message, "fstat output imager"));
  if (!S_ISREG(st.st_mode) || (owner_rule && !platform::root_owned(st))) {
    snprintf(message, kMessageBufferSize,
             "Unsafe image: %s must be a regular file that root owns and only root may write\n",
             path);
    return refuse(check, kUnsafeImage);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char raw[kTrailerSize];
  SignatureTrailer trailer;
  check->examined = true;
  if (size < kMinSignedImageSize) {
    snprintf(message, kMessageBufferSize, "Unsigned image: %s ends in no signature trailer\n",
             path);
    return refuse(check, kUnsignedImage);
  }
  if (!read_at(fd, raw, sizeof(raw), size - kTrailerSize)) {
    return refuse(check, unreadable(message, "read output imager"));
  }
  if (!decode_trailer(raw, &trailer)) {
    snprintf(message, kMessageBufferSize, "Unsigned image: %s ends in no signature trailer\n",
             path);
    return refuse(check, kUnsignedImage);
  }
  check->signed_ = true;
  memcpy(check->key_id, trailer.key_id, kKeyIdSize);
  char id[2 * kKeyIdSize + 1];
  format_hex(trailer.key_id, kKeyIdSize, id);
  const PublicKey* key = find_key(ring, trailer.key_id);
  if (key == nullptr) {
    snprintf(message, kMessageBufferSize,
             "Unknown signing key: %s is signed by key %s, which is not installed\n", path, id);
    return refuse(check, kUnknownKey);
  }
  snprintf(check->key_path, sizeof(check->key_path), "%s", key->path);

  unsigned char header_bytes[kImageHeaderSize];
  if (!read_at(fd, header_bytes, sizeof(header_bytes), 0)) {
    return refuse(check, unreadable(message, "read output imager"));
  }
  ImageHeader header;
  decode_image_header(header_bytes, &header);
  // The signature's own bytes are not signed: no payload, named or not,
  // may take any of the trailer's bytes.
  const uint64_t payload_end = size - kTrailerSize;
  PayloadPass* payloads = g_verified.payloads;
  memset(payloads, 0, sizeof(g_verified.payloads));
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    const ImageEntry& e = header.entries[slot];
    if (!entry_has_payload(e)) continue;
    if (!entry_within(e, payload_end)) {
      snprintf(message, kMessageBufferSize,
               "Entry in the trailer: entry %d of %s reaches into the signature trailer\n", slot,
               path);
      return refuse(check, kEntryInTrailer);
    }
    payloads[slot].computed = true;
    payloads[slot].offset = e.offset;
    payloads[slot].size = e.size;
  }

  unsigned char digest[kDigestSize];
  if (!digest_pass(fd, size - kSignatureSize, payloads, digest)) {
    memset(payloads, 0, sizeof(g_verified.payloads));
    return refuse(check, unreadable(message, "read output imager"));
  }
  if (crypto_sign_ed25519_verify_detached(trailer.signature, digest, sizeof(digest), key->key) !=
      0) {
    memset(payloads, 0, sizeof(g_verified.payloads));
    snprintf(message, kMessageBufferSize, "Bad signature: %s does not verify with %.100s\n", path,
             key->path);
    return refuse(check, kBadSignature);
  }
  check->valid = true;
  return 0;
}

int enforce_image_signature(const char* path, char* message, SignatureCheck* check) {
  SignatureCheck scratch;
  if (check == nullptr) check = &scratch;
  memset(check, 0, sizeof(*check));
  static KeyRing ring;
  int r = load_key_ring(&ring, message);
  if (r != 0) {
    check->enforced = true;
    return refuse(check, r);
  }
  check->key_count = ring.count;
  if (ring.count == 0) return 0;
  check->enforced = true;

  platform::Platform& os = platform::current();
  platform::UniqueFd fd(path == nullptr ? -1 : os.open(path, O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return refuse(check, unreadable(message, "open output imager"));
  r = verify_image_signature(fd.get(), path, ring, true, check, message);
  if (r != 0) return r;
  // From here on every open of the path reads the file just verified.
  if (os.pin_file(path, fd.release()) != 0) {
    memset(g_verified.payloads, 0, sizeof(g_verified.payloads));
    check->valid = false;
    return refuse(check, unreadable(message, "open output imager"));
  }
  g_verified.active = true;
  snprintf(g_verified.path, sizeof(g_verified.path), "%s", path);
  install_marker_rule();
  char id[2 * kKeyIdSize + 1];
  format_hex(check->key_id, kKeyIdSize, id);
  printf("Signature of %s verified: key %s (%s)\n", path, id, check->key_path);
  return 0;
}

void inspect_image_signature(const char* path, SignatureCheck* check) {
  memset(check, 0, sizeof(*check));
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(path == nullptr ? -1 : os.open(path, O_RDONLY | O_CLOEXEC, 0));
  struct stat st;
  if (!fd.valid() || os.fstat(fd.get(), &st) != 0) return;
  check->examined = true;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char raw[kTrailerSize];
  SignatureTrailer trailer;
  if (size < kMinSignedImageSize || !read_at(fd.get(), raw, sizeof(raw), size - kTrailerSize) ||
      !decode_trailer(raw, &trailer)) {
    return;
  }
  check->signed_ = true;
  memcpy(check->key_id, trailer.key_id, kKeyIdSize);
}

bool signed_run_active() { return g_verified.active; }

bool verified_payload_crc(const char* path, const ImageEntry& entry, uint32_t* crc,
                          bool* erased_unit) {
  if (!g_verified.active || path == nullptr || strcmp(path, g_verified.path) != 0) return false;
  for (const PayloadPass& p : g_verified.payloads) {
    if (p.computed && p.offset == entry.offset && p.size == entry.size) {
      *crc = p.crc;
      if (erased_unit != nullptr) *erased_unit = p.erased_unit;
      return true;
    }
  }
  return false;
}

void end_signed_run() {
  if (g_markers != nullptr) {
    platform::install(g_below);
    g_markers->~RootOwnedFiles();
    g_markers = nullptr;
    g_below = nullptr;
  }
  if (g_verified.active) platform::current().pin_file(nullptr, -1);
  memset(&g_verified, 0, sizeof(g_verified));
}
