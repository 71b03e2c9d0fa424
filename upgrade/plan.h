// The planning steps of the update run: the edits of bootargs and bootcmd
// that select the other bank, and the rules that decide which payloads are
// installed. Kept apart from the run so that each rule is tested alone.
#ifndef UPGRADE_PLAN_H_
#define UPGRADE_PLAN_H_

#include <stdint.h>

#include "image/image.h"
#include "parts/parts.h"

namespace upgrade {

// Points the root selector (the bank digit of common/bank_digit.h) of a kBootTextSize-byte
// bootargs at the bank that is not running: 0, -4 or -10 after a message.
int switch_root_selector(char* bootargs, int bank);
// Points the kernel selector (the bank digit of common/bank_digit.h) of a kBootTextSize-byte
// bootcmd at the other bank: 0, -4 or -9 after a message.
int switch_kernel_selector(char* bootcmd, int bank);
// Removes a " ip=" setting that stands inside bootargs; `scratch` is a
// kBootTextSize-byte work buffer.
void remove_ip_setting(char* bootargs, char* scratch);
// True when a boot-loader entry replaces the running boot loader: it has a
// payload, the same memory variant and a version that is not older.
bool boot_loader_qualifies(const ImageEntry& entry, const PartitionRecord& running);
// The running AI type as one bit, from the text of "/tmp/ai_type" (at most
// 32 characters; an empty text gives type 0).
uint64_t ai_value_from_text(const char* text);
// Reads "/tmp/ai_type" (a missing file reads as empty) and converts it.
uint64_t running_ai_value();

}  // namespace upgrade

#endif  // UPGRADE_PLAN_H_
