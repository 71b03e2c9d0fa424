// The upgrade log: the outcome of the last update run, kept in a small file
// that outlives the run.
#ifndef REPORT_UPGRADE_LOG_H_
#define REPORT_UPGRADE_LOG_H_

#include <stdint.h>

// Where the log lives (a system path, served by the platform).
inline constexpr char kUpgradeLogPath[] = "/mnt/nand/upfw.log";

// Writes the log (512 bytes: the code as "%d\n" in a zero-filled 256-byte
// block, then the message in the same block) and echoes the message to
// stderr. Returns the result of the second write, or -1 after perror.
int write_upgrade_log(int32_t code, const char* message);

#endif  // REPORT_UPGRADE_LOG_H_
