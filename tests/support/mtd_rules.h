// The rules an MTD character device with a NAND chip follows, as cases that
// run against any platform (the simulated board in-process, or the real
// kernel's MTD stack over nandsim inside a guest), so that the two cannot
// drift apart. Plain C++ and the platform seam only.
#ifndef TESTS_SUPPORT_MTD_RULES_H_
#define TESTS_SUPPORT_MTD_RULES_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace mtdrules {

// The device under test and what it is expected to report. The cases erase
// and program blocks: run them on a scratch partition.
struct Device {
  const char* path;    // "/dev/mtd4"
  uint32_t size;       // bytes
  uint32_t erasesize;  // bytes
  uint32_t writesize;  // page size
  uint32_t oobsize;
  uint32_t bad_offset;   // start of a block that is bad
  uint32_t good_offset;  // start of two good blocks in a row
};

struct Result {
  std::string name;  // the rule
  bool passed;
  std::string detail;  // what was observed when it failed
};

// Runs every case; one result per case, in a fixed order.
std::vector<Result> run(platform::Platform& platform, const Device& device);

}  // namespace mtdrules

#endif  // TESTS_SUPPORT_MTD_RULES_H_
