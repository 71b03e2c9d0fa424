// Recording and checking the tags of the image's pieces.
#include "image/image_proof.h"

#include <errno.h>
#include <string.h>

#include "common/crc32.h"
#include "common/le.h"
#include "platform/platform.h"

namespace {

#ifdef UPDATE_SODIUM_STARTUP
// libsodium's start-up picks the CPU's fastest Poly1305 (and BLAKE2b, the
// key derivation's). Its random numbers (the canary of its guarded memory,
// which this program never asks for) come from the platform, like every
// random number of the run; should the platform give none, the canary is
// zero.
void platform_random_buf(void* const out, const size_t length) {
  if (platform::current().random_bytes(out, length) != 0) memset(out, 0, length);
}
uint32_t platform_random() {
  uint32_t value;
  platform_random_buf(&value, sizeof(value));
  return value;
}
const char* platform_random_name() { return "platform"; }
randombytes_implementation g_platform_random = {
    platform_random_name, platform_random, nullptr, nullptr, platform_random_buf, nullptr};

void start_sodium() {
  static bool started = false;
  if (started) return;
  started = true;
  randombytes_set_implementation(&g_platform_random);
  // A failed start leaves the portable code, which computes the same tags.
  if (sodium_init() < 0) return;
}
#else
void start_sodium() {}
#endif

// The context of the per-piece key derivation (8 characters).
constexpr char kPieceContext[crypto_kdf_CONTEXTBYTES + 1] = "upfwpiec";

// The key of one piece: its own, so that Poly1305 authenticates one message
// per key. Pieces of different payloads get different keys.
void piece_key(const ImageProof& proof, int slot, uint64_t piece,
               unsigned char key[crypto_onetimeauth_KEYBYTES]) {
  const uint64_t id = (static_cast<uint64_t>(slot) << 32) | piece;
  crypto_kdf_derive_from_key(key, crypto_onetimeauth_KEYBYTES, id, kPieceContext, proof.key);
}

void start_mac(const ImageProof& proof, int slot, uint64_t piece, crypto_onetimeauth_state* mac) {
  unsigned char key[crypto_onetimeauth_KEYBYTES];
  piece_key(proof, slot, piece, key);
  crypto_onetimeauth_init(mac, key);
  sodium_memzero(key, sizeof(key));
}

size_t tag_size(const ImageProof& proof) { return proof.keyed ? kMacTagSize : kCrcTagSize; }

bool all_erased(const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (data[i] != 0xFF) return false;
  return true;
}

// Ends the current piece: its tag is appended.
void close_piece(PieceRecorder* r) {
  if (!r->proof->record_tags) return;
  PayloadProof& p = r->proof->payloads[r->slot];
  const size_t size = tag_size(*r->proof);
  const size_t at = p.tags.size();
  p.tags.resize(at + size);
  if (r->proof->keyed) {
    crypto_onetimeauth_final(&r->mac, p.tags.data() + at);
  } else {
    store_le32(p.tags.data() + at, r->payload_crc);
  }
}

// Follows the units of kErasedUnit bytes, counted from the payload's start,
// through the next `n` bytes: the payload has an erased unit once a whole
// unit, or its last one, is all 0xFF.
void scan_units(PieceRecorder* r, PayloadProof* p, const unsigned char* data, size_t n) {
  size_t in_unit = static_cast<size_t>(r->fed % kErasedUnit);
  size_t at = 0;
  if (in_unit == 0) {
    // Whole units, most told apart by their first byte.
    for (; at + kErasedUnit <= n; at += kErasedUnit) {
      if (data[at] == 0xFF && all_erased(data + at, kErasedUnit)) {
        p->erased_unit = true;
        return;
      }
    }
  }
  while (at < n) {
    size_t u = kErasedUnit - in_unit;
    if (u > n - at) u = n - at;
    // Most units are told apart by their first byte.
    if (in_unit == 0) r->unit_erased = data[at] == 0xFF;
    if (r->unit_erased) r->unit_erased = all_erased(data + at, u);
    at += u;
    in_unit = (in_unit + u) % kErasedUnit;
    if (r->unit_erased && (in_unit == 0 || r->fed + at == p->size)) p->erased_unit = true;
  }
}

}  // namespace

int proof_begin(ImageProof* proof, bool keyed) {
  for (PayloadProof& p : proof->payloads) p = PayloadProof{};
  proof->keyed = keyed;
  sodium_memzero(proof->key, sizeof(proof->key));
  if (!keyed) return 0;
  start_sodium();
  if (platform::current().random_bytes(proof->key, sizeof(proof->key)) != 0) {
    proof->keyed = false;
    return -1;
  }
  return 0;
}

bool proof_recorded(const ImageProof& proof, int slot) {
  return slot >= 0 && slot < kImageEntryCount && proof.payloads[slot].recorded;
}

void recorder_start(PieceRecorder* r, ImageProof* proof, int slot, const ImageEntry& entry) {
  r->proof = proof;
  r->slot = slot;
  r->fed = 0;
  r->payload_crc = 0;
  r->unit_erased = false;
  PayloadProof& p = proof->payloads[slot];
  p = PayloadProof{};
  p.offset = entry.offset;
  p.size = entry.size;
  if (proof->keyed && proof->record_tags) start_mac(*proof, slot, 0, &r->mac);
}

void recorder_feed(PieceRecorder* r, const unsigned char* data, size_t length) {
  static_assert(kPieceSize % kErasedUnit == 0, "units lie within one piece");
  PayloadProof& p = r->proof->payloads[r->slot];
  while (length > 0) {
    const uint64_t in_piece = r->fed % kPieceSize;
    size_t n = kPieceSize - static_cast<size_t>(in_piece);
    if (n > length) n = length;
    if (r->proof->keyed && r->proof->record_tags) crypto_onetimeauth_update(&r->mac, data, n);
    r->payload_crc = crc32(r->payload_crc, data, n);
    if (!p.erased_unit) scan_units(r, &p, data, n);
    r->fed += n;
    data += n;
    length -= n;
    if (r->fed % kPieceSize == 0) {
      close_piece(r);
      if (r->proof->keyed && r->proof->record_tags)
        start_mac(*r->proof, r->slot, r->fed / kPieceSize, &r->mac);
    }
  }
}

void recorder_finish(PieceRecorder* r) {
  PayloadProof& p = r->proof->payloads[r->slot];
  const size_t rest = static_cast<size_t>(r->fed % kPieceSize);
  if (rest != 0) close_piece(r);
  // A payload whose last unit was cut short by the end of the file.
  if (r->fed % kErasedUnit != 0 && r->unit_erased) p.erased_unit = true;
  p.verified = r->fed;
  p.crc = r->payload_crc;
  p.recorded = true;
}

int proof_check_piece(const ImageProof& proof, int slot, uint64_t at, const unsigned char* data,
                      size_t length) {
  if (!proof_recorded(proof, slot) || at % kPieceSize != 0) return kImageChanged;
  const PayloadProof& p = proof.payloads[slot];
  // What the verification read of this piece.
  const uint64_t seen = at < p.verified ? p.verified - at : 0;
  const size_t expected = seen < kPieceSize ? static_cast<size_t>(seen) : kPieceSize;
  if (length != expected) return kImageChanged;
  if (length == 0) return 0;
  const size_t size = tag_size(proof);
  const uint64_t piece = at / kPieceSize;
  if ((piece + 1) * size > p.tags.size()) return kImageChanged;
  const unsigned char* tag = p.tags.data() + piece * size;
  if (proof.keyed) {
    unsigned char key[crypto_onetimeauth_KEYBYTES];
    piece_key(proof, slot, piece, key);
    const int ok = crypto_onetimeauth_verify(tag, data, length, key);
    sodium_memzero(key, sizeof(key));
    return ok == 0 ? 0 : kImageChanged;
  }
  // The running CRC-32 from the end of the piece before.
  const uint32_t start = piece == 0 ? 0 : load_le32(tag - size);
  return crc32(start, data, length) == load_le32(tag) ? 0 : kImageChanged;
}
