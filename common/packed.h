// Packed version (a.b.c.d in bits 31..24, 23..16, 15..8, 7..0) and packed
// date (year << 16 | month << 8 | day) words, and their text forms.
#ifndef COMMON_PACKED_H_
#define COMMON_PACKED_H_

#include <stddef.h>
#include <stdint.h>

constexpr unsigned version_a(uint32_t v) { return (v >> 24) & 0xFFu; }
constexpr unsigned version_b(uint32_t v) { return (v >> 16) & 0xFFu; }
constexpr unsigned version_c(uint32_t v) { return (v >> 8) & 0xFFu; }
constexpr unsigned version_d(uint32_t v) { return v & 0xFFu; }
constexpr uint32_t make_version(unsigned a, unsigned b, unsigned c, unsigned d) {
  return ((a & 0xFFu) << 24) | ((b & 0xFFu) << 16) | ((c & 0xFFu) << 8) | (d & 0xFFu);
}

constexpr unsigned date_year(uint32_t d) { return d >> 16; }
constexpr unsigned date_month(uint32_t d) { return (d >> 8) & 0xFFu; }
constexpr unsigned date_day(uint32_t d) { return d & 0xFFu; }
constexpr uint32_t make_date(unsigned year, unsigned month, unsigned day) {
  return (static_cast<uint32_t>(year) << 16) | ((month & 0xFFu) << 8) | (day & 0xFFu);
}

// "%d.%d.%d.%d" and "%d/%d/%d"; return snprintf's result. Buffers of
// kVersionTextSize and kDateTextSize bytes hold every text whole.
constexpr size_t kVersionTextSize = sizeof("255.255.255.255");
constexpr size_t kDateTextSize = sizeof("65535/255/255");
int format_version(char* out, size_t length, uint32_t version);
int format_date(char* out, size_t length, uint32_t date);

// Parses "a.b.c.d" (each 0..255) and "YYYY/M/D"; 0 on success, -1 otherwise.
int parse_version(const char* text, uint32_t* version);
int parse_date(const char* text, uint32_t* date);

#endif  // COMMON_PACKED_H_
