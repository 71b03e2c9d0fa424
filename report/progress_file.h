// The progress file of an install run: one small JSON object in memory
// (tmpfs), replaced whole at every change, for a person or a web page to
// follow (upctl watch reads it):
//   {"schema": 1, "run": RUN_ID, "phase": "verify" | "erase" | "write" |
//    "read-back" | "records" | "switch", "percent": 0..100, "bytes": N,
//    "total": N, "partition": NAME | null, "code": null | N}
// "run" is the install journal's run id; "bytes" of "total" are the current
// phase's (the image's for "verify", the partition's or payload's after);
// "code" is null until the run has ended, then its result code.
// Each write creates a new file beside it exclusively, without following a
// link, with mode 0644 whatever the umask, and renames it over the path, so
// a reader sees the old object or the new one, never part of one. Nothing
// the progress file does shows in the run: no message, errno kept.
#ifndef REPORT_PROGRESS_FILE_H_
#define REPORT_PROGRESS_FILE_H_

#include <stdint.h>

#include <nlohmann/json_fwd.hpp>

constexpr const char* kProgressPath = "/dev/shm/upfw-progress.json";
constexpr int kProgressSchema = 1;

struct ProgressReport {
  const char* phase;
  int percent;
  uint64_t bytes;
  uint64_t total;
  const char* partition;  // nullptr: none
  bool ended;             // the run has ended with `code`
  int code;
};

// The object the progress file holds for `report` under the journal's run
// id.
nlohmann::json progress_object(const ProgressReport& report);

// Replaces the progress file with `report` under the journal's run id:
// 0, or -1 when it could not be written (the old file is then left).
int progress_file_write(const ProgressReport& report);

#endif  // REPORT_PROGRESS_FILE_H_
