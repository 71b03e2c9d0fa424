/*
 * Converts packed version and date words to text and back. Both parsers advance a cursor with
 * take_number, which checks the digits and the range, and check the separators and the end
 * themselves. The result is stored only once the whole text has passed.
 */
#include "common/packed.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

int format_version(char* out, size_t length, uint32_t version) {
  return snprintf(out, length, "%d.%d.%d.%d", static_cast<int>(version_a(version)),
                  static_cast<int>(version_b(version)), static_cast<int>(version_c(version)),
                  static_cast<int>(version_d(version)));
}

int format_date(char* out, size_t length, uint32_t date) {
  return snprintf(out, length, "%d/%d/%d", static_cast<int>(date_year(date)),
                  static_cast<int>(date_month(date)), static_cast<int>(date_day(date)));
}

namespace {

// Reads one decimal number in [0, limit] from *p and advances past it.
bool take_number(const char** p, unsigned long limit, unsigned long* value) {
  const char* s = *p;
  // strtoul would skip leading spaces and accept a sign, so "-1" has to be refused here.
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, 10);
  // On overflow strtoul reports through errno, hence the reset above.
  if (errno != 0 || v > limit) return false;
  *value = v;
  *p = end;
  return true;
}

}  // namespace

int parse_version(const char* text, uint32_t* version) {
  unsigned long f[4];
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    if (!take_number(&p, 255, &f[i])) return -1;
    if (i < 3) {
      if (*p != '.') return -1;
      p++;
    }
  }
  if (*p != '\0') return -1;
  *version = make_version(f[0], f[1], f[2], f[3]);
  return 0;
}

int parse_date(const char* text, uint32_t* date) {
  unsigned long y, m, d;
  const char* p = text;
  // The cursor steps over the slash only after a number was taken.
  if (!take_number(&p, 0xFFFF, &y) || *p++ != '/') return -1;
  if (!take_number(&p, 12, &m) || m == 0 || *p++ != '/') return -1;
  if (!take_number(&p, 31, &d) || d == 0 || *p != '\0') return -1;
  *date = make_date(y, m, d);
  return 0;
}
