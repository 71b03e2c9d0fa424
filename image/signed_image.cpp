// The verification of a signed image: the file's status, the trailer, the
// key, the payload entries, and one pass over the file for the digest and
// every payload's CRC-32 and the tags of its pieces.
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
#include "image/image_file.h"
#include "image/image_proof.h"
#include "image/sha256.h"
#include "image/steering_files.h"
#include "platform/platform.h"
#include "platform/root_owned_files.h"

namespace {

constexpr size_t kPassChunk = 64 * 1024;

platform::Platform* g_below = nullptr;  // the platform under the marker rule
platform::RootOwnedFiles* g_markers = nullptr;
alignas(platform::RootOwnedFiles) unsigned char g_marker_storage[sizeof(platform::RootOwnedFiles)];

unsigned char g_chunk[kPassChunk];

// Reads `length` bytes at `offset` whole; false when they do not all arrive.
bool read_at(const ImageFile& image, unsigned char* out, size_t length, uint64_t offset) {
  const ssize_t n = image_pread(image, out, length, offset);
  if (n == static_cast<ssize_t>(length)) return true;
  if (n >= 0) errno = EIO;
  return false;
}

// The part of the chunk at file offset `at` that belongs to the payload of
// a recorder, fed to it.
void feed_payload(PieceRecorder* r, const ImageEntry& e, uint64_t at, const unsigned char* chunk,
                  size_t length) {
  const uint64_t start = e.offset;
  const uint64_t end = start + e.size;
  const uint64_t from = at > start ? at : start;
  const uint64_t to = at + length < end ? at + length : end;
  if (from < to) recorder_feed(r, chunk + (from - at), static_cast<size_t>(to - from));
}

// The part of the chunk at file offset `at` that falls in the trailer's
// signed bytes (the last kTrailerSignedSize of the `signed_size`), copied
// into `head`.
void take_trailer_head(uint64_t signed_size, uint64_t at, const unsigned char* chunk, size_t length,
                       unsigned char head[kTrailerSignedSize]) {
  const uint64_t start = signed_size - kTrailerSignedSize;
  const uint64_t from = at > start ? at : start;
  const uint64_t to = at + length < signed_size ? at + length : signed_size;
  if (from < to) memcpy(head + (from - start), chunk + (from - at), static_cast<size_t>(to - from));
}

// The one pass: the SHA-256 digest of the first `signed_size` bytes, the
// trailer's signed bytes among them in `head`, and the CRC-32 and the tags
// of every payload (all within those bytes). The header's bytes must be
// those the image was opened with.
enum PassOutcome { kPassRead, kPassUnreadable, kPassChanged };
PassOutcome digest_pass(ImageFile* image, uint64_t signed_size, unsigned char digest[kDigestSize],
                        unsigned char head[kTrailerSignedSize]) {
  PieceRecorder recorders[kImageEntryCount];
  const ImageHeader& header = image->header;
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    if (entry_has_payload(header.entries[slot])) {
      recorder_start(&recorders[slot], &image->proof, slot, header.entries[slot]);
    }
  }
  Sha256 state;
  sha256_init(&state);
  for (uint64_t at = 0; at < signed_size;) {
    size_t n = signed_size - at < kPassChunk ? static_cast<size_t>(signed_size - at) : kPassChunk;
    if (!read_at(*image, g_chunk, n, at)) return kPassUnreadable;
    if (at == 0 && memcmp(g_chunk, image->raw_header, kImageHeaderSize) != 0) return kPassChanged;
    sha256_update(&state, g_chunk, n);
    take_trailer_head(signed_size, at, g_chunk, n, head);
    for (int slot = 0; slot < kImageEntryCount; ++slot) {
      if (recorders[slot].proof != nullptr) {
        feed_payload(&recorders[slot], header.entries[slot], at, g_chunk, n);
      }
    }
    at += n;
  }
  sha256_final(&state, digest);
  for (PieceRecorder& r : recorders) {
    if (r.proof != nullptr) recorder_finish(&r);
  }
  return kPassRead;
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

// The signature's checks that a file and a stream share.

int no_trailer(SignatureCheck* check, const char* name, char* message) {
  snprintf(message, kMessageBufferSize, "Unsigned image: %s ends in no signature trailer\n", name);
  return refuse(check, kUnsignedImage);
}

// The trailer names its key: recorded in `check`; the installed key, or
// nullptr with kUnknownKey's line in `message`.
const PublicKey* trailer_key(const KeyRing& ring, const SignatureTrailer& trailer, const char* name,
                             SignatureCheck* check, char* message) {
  check->signed_ = true;
  memcpy(check->key_id, trailer.key_id, kKeyIdSize);
  const PublicKey* key = find_key(ring, trailer.key_id);
  if (key == nullptr) {
    char id[2 * kKeyIdSize + 1];
    format_hex(trailer.key_id, kKeyIdSize, id);
    snprintf(message, kMessageBufferSize,
             "Unknown signing key: %s is signed by key %s, which is not installed\n", name, id);
    refuse(check, kUnknownKey);
    return nullptr;
  }
  snprintf(check->key_path, sizeof(check->key_path), "%s", key->path);
  return key;
}

// The signature's own bytes are not signed: no payload, named or not, may
// take any of the trailer's bytes of an image of `size`.
int entries_before_trailer(const ImageHeader& header, uint64_t size, const char* name,
                           SignatureCheck* check, char* message) {
  const uint64_t payload_end = size - kTrailerSize;
  for (int slot = 0; slot < kImageEntryCount; ++slot) {
    const ImageEntry& e = header.entries[slot];
    if (entry_has_payload(e) && !entry_within(e, payload_end)) {
      snprintf(message, kMessageBufferSize,
               "Entry in the trailer: entry %d of %s reaches into the signature trailer\n", slot,
               name);
      return refuse(check, kEntryInTrailer);
    }
  }
  return 0;
}

int signature_verifies(const SignatureTrailer& trailer, const unsigned char* digest,
                       const PublicKey& key, const char* name, SignatureCheck* check,
                       char* message) {
  if (crypto_sign_ed25519_verify_detached(trailer.signature, digest, kDigestSize, key.key) == 0)
    return 0;
  snprintf(message, kMessageBufferSize, "Bad signature: %s does not verify with %.100s\n", name,
           key.path);
  return refuse(check, kBadSignature);
}

}  // namespace

int verify_image_signature(ImageFile* image, const KeyRing& ring, bool owner_rule,
                           SignatureCheck* check, char* message) {
  const char* path = image->path;
  image->epoch_verified = false;
  image->epoch = 0;
  switch (image->status) {
    case kImageNotOpened:
      errno = image->error;
      return refuse(check, unreadable(message, "open output imager"));
    case kImageNoStatus:
      errno = image->error;
      return refuse(check, unreadable(message, "fstat output imager"));
    case kImageOpened:
      break;
  }
  const struct stat& st = image->st;
  if (!S_ISREG(st.st_mode) || (owner_rule && !platform::root_owned(st))) {
    snprintf(message, kMessageBufferSize,
             "Unsafe image: %s must be a regular file that root owns and only root may write\n",
             path);
    return refuse(check, kUnsafeImage);
  }
  const uint64_t size = image->size();
  unsigned char raw[kTrailerSize];
  SignatureTrailer trailer;
  check->examined = true;
  if (size < kMinSignedImageSize) return no_trailer(check, path, message);
  if (!read_at(*image, raw, sizeof(raw), size - kTrailerSize)) {
    return refuse(check, unreadable(message, "read output imager"));
  }
  if (!decode_trailer(raw, &trailer)) return no_trailer(check, path, message);
  check->epoch = trailer.epoch;  // as read; replaced by the signed bytes' below
  const PublicKey* key = trailer_key(ring, trailer, path, check, message);
  if (key == nullptr) return check->code;

  if (!image->header_complete()) {
    errno = image->error != 0 ? image->error : EIO;
    return refuse(check, unreadable(message, "read output imager"));
  }
  const int placed = entries_before_trailer(image->header, size, path, check, message);
  if (placed != 0) return placed;

  if (proof_begin(&image->proof, true) != 0) {
    return refuse(check, unreadable(message, "random source"));
  }
  unsigned char digest[kDigestSize];
  unsigned char head[kTrailerSignedSize];
  PassOutcome pass = digest_pass(image, size - kSignatureSize, digest, head);
  // The trailer read first named the key; the bytes signed must be the same.
  if (pass == kPassRead && memcmp(head, raw, kTrailerSignedSize) != 0) pass = kPassChanged;
  if (pass != kPassRead) {
    proof_begin(&image->proof, false);
    if (pass == kPassUnreadable) return refuse(check, unreadable(message, "read output imager"));
    fputs(kImageChangedLine, stderr);
    snprintf(message, kMessageBufferSize, "%s", kImageChangedLine);
    return refuse(check, kImageChanged);
  }
  const int verified = signature_verifies(trailer, digest, *key, path, check, message);
  if (verified != 0) {
    proof_begin(&image->proof, false);
    return verified;
  }
  check->valid = true;
  // The epoch of the bytes the signature covers.
  SignatureTrailer signed_head;
  memcpy(raw, head, kTrailerSignedSize);
  decode_trailer(raw, &signed_head);
  check->epoch = signed_head.epoch;
  image->epoch_verified = true;
  image->epoch = signed_head.epoch;
  return 0;
}

int enforce_image_signature(ImageFile* image, char* message, SignatureCheck* check) {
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

  r = verify_image_signature(image, ring, true, check, message);
  if (r != 0) return r;
  r = start_enforced_rules(message);
  if (r != 0) return refuse(check, r);
  char id[2 * kKeyIdSize + 1];
  format_hex(check->key_id, kKeyIdSize, id);
  printf("Signature of %s verified: key %s (%s)\n", image->path, id, check->key_path);
  return 0;
}

int start_enforced_rules(char* message) {
  // Before the rule below hides them: a file that tightens the gate or
  // steers the plan and is not root's refuses the image.
  const int r = check_steering_files(message);
  if (r != 0) return r;
  install_marker_rule();
  return 0;
}

int verify_streamed_signature(const KeyRing& ring, const ImageHeader& header, uint64_t size,
                              const unsigned char tail[kTrailerSize],
                              const unsigned char digest[kDigestSize], const char* name,
                              SignatureCheck* check, char* message) {
  check->examined = true;
  SignatureTrailer trailer;
  if (size < kMinSignedImageSize || !decode_trailer(tail, &trailer))
    return no_trailer(check, name, message);
  const PublicKey* key = trailer_key(ring, trailer, name, check, message);
  if (key == nullptr) return check->code;
  int r = entries_before_trailer(header, size, name, check, message);
  if (r == 0) r = signature_verifies(trailer, digest, *key, name, check, message);
  if (r != 0) return r;
  check->valid = true;
  // The trailer's head, epoch included, is among the bytes just verified.
  check->epoch = trailer.epoch;
  char id[2 * kKeyIdSize + 1];
  format_hex(trailer.key_id, kKeyIdSize, id);
  printf("Signature of %s verified: key %s (%s)\n", name, id, check->key_path);
  return 0;
}

void inspect_image_signature(const ImageFile& image, SignatureCheck* check) {
  memset(check, 0, sizeof(*check));
  if (!image.opened()) return;
  check->examined = true;
  const uint64_t size = image.size();
  unsigned char raw[kTrailerSize];
  SignatureTrailer trailer;
  if (size < kMinSignedImageSize || !read_at(image, raw, sizeof(raw), size - kTrailerSize) ||
      !decode_trailer(raw, &trailer)) {
    return;
  }
  check->signed_ = true;
  memcpy(check->key_id, trailer.key_id, kKeyIdSize);
  check->epoch = trailer.epoch;
}

void end_signed_run() {
  if (g_markers != nullptr) {
    platform::install(g_below);
    g_markers->~RootOwnedFiles();
    g_markers = nullptr;
    g_below = nullptr;
  }
}
