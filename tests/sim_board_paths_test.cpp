// How the tool finds its board: an UPDATE_BOARD that is set but empty stops
// the tool before anything is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

// An UPDATE_BOARD set to nothing (a shell variable that was never set) is
// refused with one line before anything runs, and never means the kernel.
TEST(SimBoardPaths, AnEmptyBoardVariableIsRefused) {
  const std::string line = "UPDATE_BOARD is set but empty: name a board directory, or unset it\n";
  for (const char* program : {"update", "upctl"}) {
    SCOPED_TRACE(program);
    ProcessResult r = run({tool(program), "--help"}, {"UPDATE_BOARD="});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
  }
}

}  // namespace
}  // namespace upgrade_test
