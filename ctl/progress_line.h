// The terminal line of an install run's progress: a bar, the percentage,
// the phase and partition, the phase's bytes, their rate and the time left,
// drawn in place ("\r" first, the rest of the line cleared). upctl watch
// draws it from the progress file, upctl install --progress from its own
// run.
#ifndef CTL_PROGRESS_LINE_H_
#define CTL_PROGRESS_LINE_H_

#include <stdint.h>

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace ctl {

// What the line shows beside the progress object: the rate of the phase's
// bytes and the time left at the pace of the percentage, both measured
// from `now_us`, which the caller advances.
struct Pace {
  uint64_t now_us = 0;
  std::string phase_key;  // phase and partition of the phase being timed
  uint64_t phase_start_us = 0;
  long long phase_start_bytes = 0;
  bool percent_seen = false;
  uint64_t first_us = 0;
  long long first_percent = 0;
};

// The line for the progress object `doc` (its "phase", "percent", "bytes",
// "total", "partition" and "code").
std::string progress_terminal_line(const nlohmann::json& doc, Pace* pace);

// Whether the object `doc` is of a run that has ended (its code is set).
bool progress_ended(const nlohmann::json& doc);

}  // namespace ctl

#endif  // CTL_PROGRESS_LINE_H_
