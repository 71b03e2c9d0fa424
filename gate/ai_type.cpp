// The board's AI type: decoded from positions 19, 26 and 27 of the product
// code, after correcting the pair 26/27 by the AI libraries installed.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "env/env.h"
#include "gate/gate.h"
#include "platform/platform.h"

namespace {

constexpr int kFlagPosition = 19;
constexpr int kPairPosition = 26;

bool library_exists(const char* path) { return platform::current().access(path, F_OK) == 0; }

void write_pair(char* code, const char* pair) {
  code[kPairPosition] = pair[0];
  code[kPairPosition + 1] = pair[1];
}

bool pair_is(const char* code, char first, char second) {
  return code[kPairPosition] == first && code[kPairPosition + 1] == second;
}

}  // namespace

int fix_ai_chipinfo(char* code) {
  if (code == nullptr) return 0;
  // Bit 2 of the digit value; for a letter this is bit 2 of the character.
  bool flag = ((static_cast<unsigned char>(code[kFlagPosition]) - '0') & 4) != 0;
  bool store = true;
  if (flag) {
    if (pair_is(code, '2', '0')) {
      write_pair(code, "1C");
    } else if (pair_is(code, '3', '0')) {
      write_pair(code, "1B");
    } else if (pair_is(code, '0', '0')) {
      if (library_exists("/opt/app/libs/libvinlpr.so")) {
        write_pair(code, "1C");
      } else if (library_exists("/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651")) {
        write_pair(code, "1B");
      } else if (library_exists("/opt/app/libs/libfocus_reclp_lib.so")) {
        write_pair(code, "10");
      } else {
        store = false;
      }
    } else {
      store = false;
    }
  } else if (library_exists("/opt/app/libs/libmegface.so")) {
    write_pair(code, "2A");
  }
  // An empty code (the EEPROM's code could not be kept) is never stored:
  // every later run would take it for the board's code. Nor is one that is
  // stored already: that would be a whole environment write for nothing.
  const char* stored = env_get(kChipinfoVariable);
  if (store && code[0] != '\0' && (stored == nullptr || strcmp(stored, code) != 0)) {
    set_chipinfo(code);
    printf("====update=chipinfo=%s======\n", code);
  }
  return 0;
}

int get_ai_type(const char* code) {
  if (code == nullptr) return kAiTypeNone;
  int c19 = static_cast<unsigned char>(code[kFlagPosition]);
  int value = c19 > 0x60 ? c19 - 0x3D : (c19 > 0x40 ? c19 - 0x37 : c19 - 0x30);
  bool flag = (value & 4) != 0;

  struct Row {
    char first;
    char second;
    bool needs_flag;
    int type;
  };
  static constexpr Row kRows[] = {
      {'0', '0', true, 4},  {'1', '0', false, 0}, {'1', 'A', false, 3}, {'1', 'B', false, 2},
      {'1', 'C', false, 1}, {'1', 'D', false, 7}, {'2', 'A', false, 6},
  };
  for (const Row& row : kRows) {
    if (pair_is(code, row.first, row.second) && (!row.needs_flag || flag)) return row.type;
  }
  return kAiTypeNone;
}

int check_ai_support(const ImageHeader* header, char* code) {
  if (header == nullptr || code == nullptr) return -1;
  uint64_t mask = ai_mask_value(header->ai_mask);
  printf("====ai_upfw_val=%lld======\n", static_cast<long long>(mask));
  fix_ai_chipinfo(code);
  int type = get_ai_type(code);
  if (type != kAiTypeNone) return ((mask >> type) & 1u) != 0 ? 0 : -1;
  return (mask & 0x10u) != 0 ? -1 : 0;
}
