/*
 * Copies text and fixed-width fields with explicit lengths, so a source without a terminator is
 * never scanned past its count.
 */
#include "common/text.h"

#include <string.h>

size_t copy_text(char* dst, size_t size, const char* src) {
  size_t length = strlen(src);
  // Must come before size - 1, which would wrap for zero.
  if (size == 0) return length;
  size_t n = length < size - 1 ? length : size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return length;
}

size_t field_length(const char* field, size_t count) {
  const void* nul = memchr(field, '\0', count);
  return nul == nullptr ? count : static_cast<size_t>(static_cast<const char*>(nul) - field);
}

void copy_field(char* dst, const char* field, size_t count) {
  size_t n = field_length(field, count);
  memcpy(dst, field, n);
  dst[n] = '\0';
}
