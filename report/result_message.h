// Result codes of a run and their messages.
#ifndef REPORT_RESULT_MESSAGE_H_
#define REPORT_RESULT_MESSAGE_H_

#include <stdint.h>

// Writes the text of an update-run code into `buffer` (256 bytes).
void result_message(int32_t code, char* buffer);

#endif  // REPORT_RESULT_MESSAGE_H_
