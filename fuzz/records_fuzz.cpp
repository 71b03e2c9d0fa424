// A partition record's text as the environment might hold it: parsing never
// writes past the record (the name stays within its field, terminated), and
// a record that was parsed, formatted under its name and parsed again is the
// same record (name, version, size and date).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "parts/parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PartitionRecord first;
  memset(&first, 0, sizeof(first));
  parse_part_info(text.c_str(), &first);
  FUZZ_CHECK(memchr(first.name, '\0', sizeof(first.name)) != nullptr);
  if (first.name[0] == '\0') return 0;

  char formatted[kRecordTextSize];
  const int n = format_part_info(formatted, sizeof(formatted), first.name, &first);
  FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < sizeof(formatted));
  PartitionRecord second;
  memset(&second, 0, sizeof(second));
  parse_part_info(formatted, &second);
  FUZZ_CHECK(strcmp(first.name, second.name) == 0);
  FUZZ_CHECK(first.version == second.version);
  FUZZ_CHECK(first.size == second.size);
  FUZZ_CHECK(first.date == second.date);
  return 0;
}
