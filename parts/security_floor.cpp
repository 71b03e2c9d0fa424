#include "parts/security_floor.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "common/key_directory.h"
#include "env/env.h"
#include "platform/platform.h"

bool signatures_enforced() {
  struct stat st;
  return platform::current().lstat(kKeyDirectory, &st) == 0 || errno != ENOENT;
}

const char* bank_epoch_variable(int bank) {
  return bank == 1 ? "upfw_epoch1" : bank == 2 ? "upfw_epoch2" : nullptr;
}

uint32_t env_epoch(const char* name) {
  const char* value = env_get(name);
  if (value == nullptr) return 0;
  uint64_t n = 0;
  for (const char* c = value; *c >= '0' && *c <= '9'; ++c) {
    n = n * 10 + static_cast<uint64_t>(*c - '0');
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(n);
}

void format_epoch(uint32_t epoch, char* out) {
  snprintf(out, kEpochTextSize, "%u", static_cast<unsigned>(epoch));
}
