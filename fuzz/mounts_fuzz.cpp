// The mount table as the kernel lists it at each look, whatever it holds:
// quiescing unmounts nothing but the AI partition's own mount points, gives
// up within its limit (at most 15 waits of 2 seconds, then the services
// stopped and one more wait), ends with the detach of UBI device 1 either
// way, and leaves no descriptor open. Input: one mount table per read of
// /proc/mounts, separated by NUL bytes, one mount directory a line; the last
// table repeats.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/platform.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"
#include "tests/support/support.h"
#include "upgrade/upgrade.h"

namespace {

constexpr const char* kDetach = "ubidetach -d 1 /dev/ubi_ctrl";

std::vector<std::vector<std::string>> tables_of(const std::string& input) {
  std::vector<std::vector<std::string>> tables(1);
  std::string line;
  for (char c : input) {
    if (c == '\0' || c == '\n') {
      if (!line.empty()) tables.back().push_back(line);
      line.clear();
      if (c == '\0') tables.emplace_back();
    } else {
      line += c;
    }
  }
  if (!line.empty()) tables.back().push_back(line);
  return tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_stdout();
  testsupport::MemoryPlatform board(testsupport::FileHome::kMemory);
  testsupport::ScopedPlatform installed(&board);
  board.make_dir("/mnt/nand4");
  board.make_dir("/mnt/nand5");
  board.mount_passes = tables_of(std::string(reinterpret_cast<const char*>(data), size));

  const int result = umount_ai_partition();
  FUZZ_CHECK(result == 0 || result == -17);
  for (const std::string& dir : board.unmounted) {
    FUZZ_CHECK(dir == "/mnt/nand4" || dir == "/mnt/nand5");
  }
  FUZZ_CHECK(board.clock_us <= (15 + 1) * 2000000ull);
  FUZZ_CHECK(!board.commands.empty() && board.commands.back() == kDetach);
  if (result == 0) FUZZ_CHECK(board.commands.size() == 1);
  if (result == -17) {
    FUZZ_CHECK(board.commands.front().rfind("lsof", 0) == 0);
    std::string log;
    FUZZ_CHECK(board.get_file("/mnt/nand/upfw.log", &log));
  }
  FUZZ_CHECK(board.open_count() == 0);
  return 0;
}
