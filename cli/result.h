// Result codes of a run and their messages.
#ifndef CLI_RESULT_H_
#define CLI_RESULT_H_

#include <stdint.h>

// Writes the text of an update-run code into `buffer` (256 bytes).
void result_message(int32_t code, char* buffer);

#endif  // CLI_RESULT_H_
