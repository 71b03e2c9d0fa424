/*
 * Edits the boot texts so that the next start uses the other bank, and decides from versions and
 * the AI type what may be installed. The text edits work in place on buffers of kBootTextSize
 * bytes and report problems by message and return code. running_ai_value reads its file and leaves
 * the conversion to ai_value_from_text.
 */
#include "upgrade/plan.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/bank_digit.h"
#include "common/markers.h"
#include "common/packed.h"
#include "common/result_codes.h"
#include "common/text.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace upgrade {

int switch_root_selector(char* bootargs, int bank) {
  char* digit = root_bank_digit(bootargs);
  if (digit == nullptr) {
    fprintf(stderr, "cmdline: %s \n", bootargs);
    fputs("bootargs not find fs, maybe NFS!\n", stderr);
    return kPartitionTableFailed;
  }
  // The digit must agree with the running bank before it is flipped. Bank 2 with a digit of '1'
  // ends in kFilesysFailed, and the text stays unchanged.
  if (bank == 2 && *digit == '2') {
    *digit = '1';
    printf("  current is fs2 \n");
  } else if (bank == 1 && *digit == '1') {
    *digit = '2';
    printf("  current is fs1 \n");
  } else {
    fputs("unknow fs partition or current fs mismatch bootargs fs!\n", stderr);
    return kFilesysFailed;
  }
  return 0;
}

int switch_kernel_selector(char* bootcmd, int bank) {
  char* digit = kernel_bank_digit(bootcmd);
  // A "ker" in the last bytes of a full field leaves no room for the digit
  // and its terminator; such a command cannot be edited safely.
  if (digit == nullptr || digit >= bootcmd + kBootTextSize - 1) {
    fputs(" bootcmd is null!\n", stderr);
    return kPartitionTableFailed;
  }
  // Here the old digit is not compared: bank 2 writes '1' whatever stood there.
  if (bank == 2) {
    *digit = '1';
    printf("  current is ker2 \n");
  } else if (bank == 1) {
    *digit = '2';
    printf("  current is ker1 \n");
  } else {
    fputs("  unknow bootcmd or current ker mismatch bootargs ker!\n", stderr);
    return kKernelFailed;
  }
  return 0;
}

void remove_ip_setting(char* bootargs, char* text) {
  char* setting = strstr(bootargs, " ip=");
  if (setting == nullptr) {
    printf("bootcmd do not have ip\n");
    return;
  }
  memset(text, 0, kBootTextSize);
  printf("bootargs have ip\n");
  // The search starts after the setting's own leading blank. "a ip=1 b" becomes "a" plus " b"; a
  // setting at the very end has no later blank and stays.
  const char* rest = strchr(setting + 1, ' ');
  if (rest == nullptr) {
    printf("bootargs do not have blank\n");
    return;
  }
  *setting = '\0';
  size_t used = copy_text(text, kBootTextSize, bootargs);
  if (used < kBootTextSize) copy_text(text + used, kBootTextSize - used, rest);
  copy_text(bootargs, kBootTextSize, text);
}

bool boot_loader_qualifies(const ImageEntry& entry, const PartitionRecord& running) {
  // Field c of a boot loader's version names its memory variant.
  return entry_has_payload(entry) && version_c(entry.version) == version_c(running.version) &&
         entry.version >= running.version;
}

uint64_t ai_value_from_text(const char* text) {
  // atoi's reading of the leading decimal number; no number reads as 0.
  long long n = strtoll(text, nullptr, 10);
  if (n < 0) return 0;
  // 258 wraps to 2 and gives 4, while remainders from 64 to 255 give 0.
  long long r = n % 256;
  return r < 64 ? (1ULL << r) : 0;
}

uint64_t running_ai_value() {
  char buffer[33];
  memset(buffer, 0, sizeof(buffer));
  platform::UniqueFile file(platform::current().fopen(kAiTypeFile, "r"));
  if (file.valid()) {
    // Reading at most 32 of the 33 bytes leaves room for the terminator.
    size_t got = fread(buffer, 1, 32, file.get());
    buffer[got < 32 ? got : 32] = '\0';
  }
  return ai_value_from_text(buffer);
}

}  // namespace upgrade
