// The bookends of an update run shared by `update -u` and upctl install:
// the install journal's start with the image's header, the removal of the
// log of an earlier run, and the outcome logged and journaled.
#ifndef UPGRADE_UPDATE_OUTCOME_H_
#define UPGRADE_UPDATE_OUTCOME_H_

#include <stdint.h>

#include "image/image.h"
#include "image/image_file.h"
#include "image/signed_image.h"

// Starts the journal's run (where the board keeps one) and the run's
// progress for the opened image.
void journal_update_start(const ImageFile& image);
// The same for an image read as a stream: its name and header, no size.
void journal_stream_start(const char* name, const ImageHeader& header);
// The signature's step, where signatures are enforced and the journal is on.
void journal_signature(const SignatureCheck& check, int code, const char* message);
// The security floor's step and the gate's step, while the journal is on.
void journal_floor(int code, uint32_t epoch, const char* message);
void journal_gate(int code, const char* message);
// The earlier run's upgrade log is removed before a new run.
void remove_previous_log();
// Logs the outcome, and ends the journal's run and the progress with it.
void log_update_outcome(int result, const char* message);
// The update run of an image that passed the signature, the floor and the
// gate, with its trace's first line, the earlier log removed and the
// outcome logged (its message in `message`): the run's result.
int run_update_logged(ImageFile* image, char* message);

#endif  // UPGRADE_UPDATE_OUTCOME_H_
