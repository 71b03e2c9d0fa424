// The commands of upctl.
#ifndef CTL_COMMANDS_H_
#define CTL_COMMANDS_H_

#include <stdint.h>

namespace ctl {

// Installs the image at `source` as update -u does, or the image read from
// standard input when `source` is "-" (held payloads up to `hold_limit`
// bytes, a source that sends nothing for `timeout_seconds` refused), its
// progress in the progress file and, with `progress`, drawn on standard
// error: 0 when installed, 1 when refused or failed.
int run_install(const char* source, bool json, bool progress, uint64_t hold_limit,
                uint64_t timeout_seconds);

// Predicts `update -u image`: 0 when it would succeed, 1 when it would fail
// or cannot be predicted (the environment is locked by another run).
int run_check(const char* image, bool json);
// The board's boot state; 0, or 1 when the environment cannot be read.
int run_status(bool json);
// Prints the journal's last `runs` runs (all when 0); 0, or 1 when it cannot
// be read. With `enable`, creates an empty journal first.
int run_journal(bool json, int runs, bool enable);
// Stops the boot loader's count of boots on a healthy bank: 0 when done or
// when nothing is counted, 1 (nothing written) when the running bank is not
// the one the boot settings select or the write fails.
int run_commit(bool json);
// Follows the progress file of the install run under way (or the last
// run's final one): 0 when the run succeeded, 1 when it failed or ended
// without a result, kExitNothingToFollow when there is no progress file
// (or none that root owns) or no run holds the environment lock.
constexpr int kExitNothingToFollow = 4;
int run_watch(bool json);
// Whether the board keeps an install journal (its file exists).
bool journal_present();

}  // namespace ctl

#endif  // CTL_COMMANDS_H_
