// The board's product code: the "chipinfo" variable, or the code held in the
// product-code EEPROM, which is then kept as "chipinfo" for later runs.
#include <string.h>

#include "common/text.h"
#include "env/env.h"
#include "gate/gate.h"
#include "platform/fd.h"

const char default_product_code[kProductCodeLength + 1] = "QDK47R6352TB807G0250P03311002299";

namespace {

// Copies at most kProductCodeLength characters of `text` into `buffer` and
// zero-fills the rest of its first kProductCodeLength + 1 bytes.
void store_code(char* buffer, const char* text) {
  memset(buffer, 0, kProductCodeLength + 1);
  copy_field(buffer, text, kProductCodeLength);
}
bool g_deferring = false;
bool g_deferred = false;
char g_deferred_code[kProductCodeLength + 1];

}  // namespace

void gate_defer_stores(bool defer) {
  g_deferring = defer;
  g_deferred = false;
  memset(g_deferred_code, 0, sizeof(g_deferred_code));
}

int gate_store_deferred() {
  if (!g_deferred) return 0;
  g_deferring = false;
  const int stored = set_chipinfo(g_deferred_code);
  gate_defer_stores(false);
  return stored;
}

int set_chipinfo(const char* text) {
  if (text == nullptr) return -1;
  if (g_deferring) {
    memset(g_deferred_code, 0, sizeof(g_deferred_code));
    copy_field(g_deferred_code, text, kProductCodeLength);
    g_deferred = true;
    return 0;
  }
  if (env_set(kChipinfoVariable, text) != 0) return -1;
  const char* stored = env_get(kChipinfoVariable);
  if (stored == nullptr || strcmp(stored, text) != 0) return -1;
  return 0;
}

int get_product_code(char* buffer) {
  if (buffer == nullptr) return -1;
  const char* stored = g_deferred ? g_deferred_code : env_get(kChipinfoVariable);
  if (stored != nullptr) {
    store_code(buffer, stored);
    return 0;
  }

  unsigned char raw[kProductCodeLength + 1];
  memset(raw, 0, sizeof(raw));
  // The read is tried even without a bus: it then fails and the default
  // code is used.
  platform::UniqueFd bus(dm2016_open());
  int result = dm2016_read(bus.get(), 0, kProductCodeLength, raw);
  if (bus.valid()) dm2016_close(bus.release());

  if (result < 0) {
    store_code(buffer, default_product_code);
    return 0;
  }
  const char* text = reinterpret_cast<const char*>(raw);
  // A code that could not be kept is not used: the caller's buffer stays as
  // it was.
  if (set_chipinfo(text) != 0) return 0;
  store_code(buffer, text);
  return 0;
}
