// The signature trailer, key ids and the text of key files.
#include <string.h>

#include "common/le.h"
#include "image/sha256.h"
#include "image/signature.h"

// Converts the fixed-layout trailer to a struct and back, derives a key id by hashing the public
// key, and reads key files as text. Parsing goes in layers: parse_key_text takes a trimmed line
// from key_line, compares it with the two headers through line_is, and decodes the digits with
// hex_value. Nothing here keeps state or allocates; callers supply buffers of the full sizes,
// which are not checked.
static_assert(kDigestSize == kSha256Size, "the signed digest is a SHA-256");

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of a key file: its text without the surrounding blanks and the
// line end, and where the next line starts.
struct KeyLine {
  const char* text;
  size_t length;
  size_t next;
};

KeyLine key_line(const char* text, size_t length, size_t at) {
  size_t end = at;
  while (end < length && text[end] != '\n') ++end;
  // On the last line, without an LF, next equals length, so asking for a further line gives an
  // empty one instead of running past the text.
  KeyLine line = {text + at, end - at, end < length ? end + 1 : end};
  // The CR goes before the blanks are trimmed, so a space in front of CR LF is still dropped. A
  // second CR is no blank and stays, which makes a line of 64 digits 65 long.
  if (line.length > 0 && line.text[line.length - 1] == '\r') --line.length;
  while (line.length > 0 && is_blank(line.text[0])) {
    ++line.text;
    --line.length;
  }
  while (line.length > 0 && is_blank(line.text[line.length - 1])) --line.length;
  return line;
}

bool line_is(const KeyLine& line, const char* words) {
  return line.length == strlen(words) && memcmp(line.text, words, line.length) == 0;
}

}  // namespace

bool decode_trailer(const unsigned char* raw, SignatureTrailer* trailer) {
  if (memcmp(raw, kTrailerMagic, kTrailerMagicSize) != 0) return false;
  memcpy(trailer->key_id, raw + kKeyIdOffset, kKeyIdSize);
  trailer->epoch = load_le32(raw + kEpochOffset);
  memcpy(trailer->signature, raw + kTrailerSignedSize, kSignatureSize);
  return true;
}

void encode_trailer_head(const unsigned char key_id[kKeyIdSize], uint32_t epoch,
                         unsigned char* raw) {
  // Clearing first is what leaves bytes 20..63 zero once the three fields are written over it.
  memset(raw, 0, kTrailerSignedSize);
  memcpy(raw, kTrailerMagic, kTrailerMagicSize);
  memcpy(raw + kKeyIdOffset, key_id, kKeyIdSize);
  store_le32(raw + kEpochOffset, epoch);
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

int parse_key_text(const char* text, size_t length, unsigned char key[kPublicKeySize],
                   KeyKind* kind) {
  constexpr size_t kDigits = 2 * kPublicKeySize;
  KeyLine line = key_line(text, length, 0);
  KeyKind found = KeyKind::kBare;
  if (line_is(line, kPublicKeyHeader)) found = KeyKind::kPublic;
  if (line_is(line, kSecretKeyHeader)) found = KeyKind::kSecret;
  if (found != KeyKind::kBare) line = key_line(text, length, line.next);
  if (line.length != kDigits) return -1;
  for (size_t i = 0; i < kPublicKeySize; ++i) {
    int high = hex_value(line.text[2 * i]);
    int low = hex_value(line.text[2 * i + 1]);
    // The bytes before a bad digit are already in key by now, so its content counts only after a
    // return of 0.
    if (high < 0 || low < 0) return -1;
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  if (kind != nullptr) *kind = found;
  return 0;
}
