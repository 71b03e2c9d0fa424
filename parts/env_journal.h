// The environment's writes in the install journal: each write the store
// makes while the journal is on becomes one "env_store" step.
#ifndef PARTS_ENV_JOURNAL_H_
#define PARTS_ENV_JOURNAL_H_

#include "env/env.h"

// Appends the write's "env_store" step (its variables, the copies and flag
// bytes numbered as the operator reads them: copy 1 or 2) when the journal
// is on; nothing otherwise.
void journal_env_write(const EnvWriteReport& report, void* context);

// The observer to load the environment with, so that its writes are
// journaled.
inline EnvWriteObserver env_journal_observer() { return EnvWriteObserver{journal_env_write}; }

#endif  // PARTS_ENV_JOURNAL_H_
