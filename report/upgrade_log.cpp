#include "report/upgrade_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/written_file.h"

namespace {

constexpr size_t kBlockSize = 256;

// perror() with "<step> <log path>".
void report(const char* step) {
  int error = errno;
  char what[64];
  snprintf(what, sizeof(what), "%s %s", step, kUpgradeLogPath);
  errno = error;
  perror(what);
}

}  // namespace

int write_upgrade_log(int32_t code, const char* message) {
  char block[kBlockSize];
  memset(block, 0, sizeof(block));
  platform::Platform& os = platform::current();
  platform::UniqueFd fd(platform::open_written_file(kUpgradeLogPath, O_RDWR | O_TRUNC));
  if (!fd.valid()) {
    report("open");
    return -1;
  }
  snprintf(block, sizeof(block), "%d\n", static_cast<int>(code));
  if (os.write(fd.get(), block, sizeof(block)) <= 0) {
    report("write");
    return -1;
  }
  fputs(message, stderr);
  // The block is not cleared: after the message's terminator it keeps the
  // bytes of the code block, as the log's layout has it.
  snprintf(block, sizeof(block), "%s", message);
  ssize_t written = os.write(fd.get(), block, sizeof(block));
  if (written < 0) {
    perror("write upfw.log");
    return -1;
  }
  return static_cast<int>(written);
}
