// The signature trailer, key ids and the text of key files.
#include <string.h>

#include "image/sha256.h"
#include "image/signature.h"

static_assert(kDigestSize == kSha256Size, "the signed digest is a SHA-256");

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool decode_trailer(const unsigned char* raw, SignatureTrailer* trailer) {
  if (memcmp(raw, kTrailerMagic, kTrailerMagicSize) != 0) return false;
  memcpy(trailer->key_id, raw + kKeyIdOffset, kKeyIdSize);
  memcpy(trailer->signature, raw + kTrailerSignedSize, kSignatureSize);
  return true;
}

void encode_trailer_head(const unsigned char key_id[kKeyIdSize], unsigned char* raw) {
  memset(raw, 0, kTrailerSignedSize);
  memcpy(raw, kTrailerMagic, kTrailerMagicSize);
  memcpy(raw + kKeyIdOffset, key_id, kKeyIdSize);
}

void public_key_id(const unsigned char key[kPublicKeySize], unsigned char id[kKeyIdSize]) {
  unsigned char digest[kSha256Size];
  sha256(key, kPublicKeySize, digest);
  memcpy(id, digest, kKeyIdSize);
}

void format_hex(const unsigned char* bytes, size_t count, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
}

int parse_key_text(const char* text, size_t length, unsigned char key[kPublicKeySize]) {
  constexpr size_t kDigits = 2 * kPublicKeySize;
  if (length < kDigits) return -1;
  if (length > kDigits && text[kDigits] != '\n') return -1;
  for (size_t i = 0; i < kPublicKeySize; ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return -1;
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return 0;
}
