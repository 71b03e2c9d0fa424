// Signed images and key files as anyone might place them. The input gives
// a key file's text, an image and how the harness treats them: it may sign
// the image with its own key (with an epoch the input picks) and then
// change one byte of it, and installs its key, the input's key text, both
// or neither in the key directory. Whatever the bytes, the key ring takes a
// key text exactly when an independent reading of the key-file forms does
// (bare digits or below the public-key header, blanks and CR LF allowed),
// and a directory without a usable key refuses everything; an image is
// accepted only when its trailer names an installed key, no entry reaches
// into the trailer and the signature is that key's over every byte before
// it (checked here with libsodium directly); the trailer's epoch is bytes
// 16 to 19, little-endian; an image the harness signed and left alone is
// accepted by its key; no descriptor is left open.
#include <fcntl.h>
#include <sodium.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "image/image.h"
#include "image/image_file.h"
#include "image/image_proof.h"
#include "image/image_test_signing.h"
#include "image/keys.h"
#include "image/signed_image.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "tests/support/host_root.h"

namespace {

constexpr const char* kImage = "/dev/shm/updateFM.bin";

// What an independent reading of the rules accepts.
bool acceptable(const std::string& image, const KeyRing& ring) {
  if (image.size() < kMinSignedImageSize) return false;
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(image.data());
  SignatureTrailer trailer;
  if (!decode_trailer(raw + image.size() - kTrailerSize, &trailer)) return false;
  const unsigned char* e = raw + image.size() - kTrailerSize + 16;
  FUZZ_CHECK(trailer.epoch == (e[0] | e[1] << 8 | e[2] << 16 | static_cast<uint32_t>(e[3]) << 24));
  const PublicKey* key = find_key(ring, trailer.key_id);
  if (key == nullptr) return false;
  ImageHeader header;
  decode_image_header(raw, &header);
  const uint64_t limit = image.size() - kTrailerSize;
  for (const ImageEntry& e : header.entries) {
    if (e.offset != 0 && e.size != 0 && static_cast<uint64_t>(e.offset) + e.size > limit) {
      return false;
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, raw, image.size() - kSignatureSize);
  return crypto_sign_verify_detached(trailer.signature, digest, sizeof(digest), key->key) == 0;
}

// The line at `at` without its LF, one CR before it and surrounding blanks;
// `at` moves past it.
std::string line_at(const std::string& text, size_t* at) {
  size_t end = text.find('\n', *at);
  if (end == std::string::npos) end = text.size();
  std::string line = text.substr(*at, end - *at);
  *at = end < text.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

// Whether a key file's text holds a public key, read independently.
bool public_key_text(const std::string& text) {
  size_t at = 0;
  std::string line = line_at(text, &at);
  if (line == "upfw ed25519 secret key") return false;
  if (line == "upfw ed25519 public key") line = line_at(text, &at);
  return line.size() == 64 && line.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::HostRootPlatform* board = [] {
    auto* p = new testsupport::HostRootPlatform();
    platform::install(p);
    fuzz_quiet_stdout();
    return p;
  }();
  static const imagetest::TestKey harness_key = imagetest::make_key(7);
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  size_t key_length = data[1];
  if (key_length > size - 2) key_length = size - 2;
  const std::string key_text(reinterpret_cast<const char*>(data + 2), key_length);
  std::string image(reinterpret_cast<const char*>(data + 2 + key_length), size - 2 - key_length);

  const bool sign = (mode & 1) != 0;
  const bool spoil = (mode & 2) != 0;
  // Bits 4-7 pick the epoch: 0, a small one, or all four bytes set.
  const uint32_t epochs[] = {0, 1, 5, 0xFFFFFFFFu, static_cast<uint32_t>(key_length) * 0x01010101u};
  const uint32_t epoch = epochs[(mode >> 4) % 5];
  if (sign) image = imagetest::sign(image, harness_key, epoch);
  if (sign && spoil && !image.empty()) {
    const size_t at = (static_cast<size_t>(mode) * 131u + key_length * 7u) % image.size();
    image[at] = static_cast<char>(image[at] ^ 0x01);
  }
  board->unlink("/etc/update/keys/a.pub");
  board->unlink("/etc/update/keys/b.pub");
  switch ((mode >> 2) & 3) {
    case 0:
      board->put_file("/etc/update/keys/a.pub", harness_key.pub_text());
      break;
    case 1:
      board->put_file("/etc/update/keys/b.pub", key_text);
      break;
    case 2:
      board->put_file("/etc/update/keys/a.pub", harness_key.pub_text());
      board->put_file("/etc/update/keys/b.pub", key_text);
      break;
    default:
      break;
  }
  board->put_file(kImage, image);
  const int open_before = board->open_files();

  static KeyRing ring;
  static char message[256];
  memset(&ring, 0, sizeof(ring));
  const int loaded = load_key_ring(&ring, message);
  if (loaded != 0) {
    FUZZ_CHECK(loaded == kBadKey);
    FUZZ_CHECK(message[0] != '\0');
    FUZZ_CHECK(ring.count == 0);
    const int mode_keys = (mode >> 2) & 3;
    FUZZ_CHECK(mode_keys == 3 || (mode_keys == 1 && !public_key_text(key_text)));
  } else {
    // Every key read is a well-formed key text.
    for (int i = 0; i < ring.count; ++i) {
      unsigned char id[kKeyIdSize];
      public_key_id(ring.keys[i].key, id);
      FUZZ_CHECK(memcmp(id, ring.keys[i].id, kKeyIdSize) == 0);
    }
    const int mode_keys = (mode >> 2) & 3;
    const bool text_taken = public_key_text(key_text);
    FUZZ_CHECK(mode_keys != 3);  // the directory is there: no key refuses all
    if (mode_keys == 0) FUZZ_CHECK(ring.count == 1);
    if (mode_keys == 1) FUZZ_CHECK(text_taken && ring.count == 1);
    if (mode_keys == 2) FUZZ_CHECK(ring.count == (text_taken ? 2 : 1));

    ImageFile file;
    FUZZ_CHECK(image_open(kImage, &file) == kImageOpened);
    SignatureCheck check;
    memset(&check, 0, sizeof(check));
    const int verdict = verify_image_signature(&file, ring, false, &check, message);
    // An accepted image has every payload recorded whole, under the run's
    // key; a refused one has none.
    for (int slot = 0; slot < kImageEntryCount; ++slot) {
      const ImageEntry& e = file.header.entries[slot];
      if (verdict != 0 || !entry_has_payload(e)) {
        FUZZ_CHECK(!proof_recorded(file.proof, slot));
        continue;
      }
      FUZZ_CHECK(file.proof.keyed && proof_recorded(file.proof, slot));
      FUZZ_CHECK(file.proof.payloads[slot].verified == e.size);
      const size_t n = piece_length(e.size, 0);
      const auto* bytes = reinterpret_cast<const unsigned char*>(image.data()) + e.offset;
      FUZZ_CHECK(proof_check_piece(file.proof, slot, 0, bytes, n) == 0);
    }
    const bool expected = acceptable(image, ring);
    FUZZ_CHECK((verdict == 0) == expected);
    if (verdict != 0) {
      FUZZ_CHECK(verdict == kUnsignedImage || verdict == kUnknownKey || verdict == kBadSignature ||
                 verdict == kEntryInTrailer || verdict == -1);
    }
    // The harness's own signature over an untouched image of at least a
    // header, with its key installed, is accepted unless an entry reaches
    // into the trailer.
    if (sign && !spoil && (mode_keys == 0 || mode_keys == 2) &&
        image.size() >= kMinSignedImageSize) {
      FUZZ_CHECK(verdict == 0 || verdict == kEntryInTrailer);
      SignatureTrailer trailer;
      FUZZ_CHECK(decode_trailer(
          reinterpret_cast<const unsigned char*>(image.data()) + image.size() - kTrailerSize,
          &trailer));
      FUZZ_CHECK(trailer.epoch == epoch);
    }
  }
  end_signed_run();
  FUZZ_CHECK(board->open_files() == open_before);
  return 0;
}
