// Result codes of a run, their messages and the upgrade log.
#ifndef CLI_RESULT_H_
#define CLI_RESULT_H_

#include <stdint.h>

// Writes the text of an update-run code into `buffer` (256 bytes).
void result_message(int32_t code, char* buffer);
// Writes "/mnt/nand/upfw.log" (512 bytes) and echoes the message to stderr.
int write_upgrade_log(int32_t code, const char* message);

#endif  // CLI_RESULT_H_
