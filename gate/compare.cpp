// Comparisons of packed versions, packed dates and sensor names.
#include <string.h>

#include "common/packed.h"
#include "gate/gate.h"

bool version_lower(uint32_t version, unsigned b, unsigned d) {
  unsigned vb = version_b(version);
  unsigned vd = version_d(version);
  return vb < b || (vb == b && vd < d);
}

bool version_equal(uint32_t version, unsigned b, unsigned d) {
  return version_b(version) == b && version_d(version) == d;
}

bool date_lower(uint32_t date, unsigned year, unsigned month, unsigned day) {
  uint32_t limit = (static_cast<uint32_t>(year) << 16) | (static_cast<uint32_t>(month) << 8) |
                   static_cast<uint32_t>(day);
  return date < limit;
}

// The sensor file holds the name and a newline: all but the last character
// must begin `name`.
bool sensor_is(const char* text, const char* name) {
  if (text == nullptr || name == nullptr) return false;
  size_t length = strlen(text);
  if (length == 0) return false;
  return strncmp(text, name, length - 1) == 0;
}
