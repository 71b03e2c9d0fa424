// Whole runs of update on boards whose environment holds what a careless
// writer or a failing flash leaves: a variable stored twice, the other copy
// refusing its erase or a page program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/env_copies.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

// Both copies get a second "bootcmd" entry, equal to the first, at the end.
void store_bootcmd_twice(const Board& board) {
  for (int device = 0; device < 2; ++device) {
    envcopies::Copy copy = envcopies::read_copy(board.dir(), device);
    ASSERT_EQ(envcopies::count_of(copy, "bootcmd"), 1);
    for (const std::string& e : copy.entries) {
      if (e.rfind("bootcmd=", 0) == 0) {
        copy.entries.push_back(e);
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(envcopies::write_copy(board.dir(), device, copy));
  }
}

TEST(EnvStoreFaults, VariableStoredTwiceIsReplacedWhole) {
  struct Case {
    const char* name;
    bool install;  // -u of a release; otherwise -S 2
  } cases[] = {{"bank switch", false}, {"install", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    ASSERT_TRUE(board.boot().ok);
    ASSERT_NO_FATAL_FAILURE(store_bootcmd_twice(board));
    std::vector<std::string> args = {"-S", "2"};
    if (c.install) {
      ImageSpec spec;
      spec.version = version_text(board.family(), 9, 1, 3);
      args = {"-u", pack(board, spec).image};
    }
    ProcessResult r = board.update(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (int device = 0; device < 2; ++device) {
      envcopies::Copy copy = envcopies::read_copy(board.dir(), device);
      EXPECT_EQ(envcopies::count_of(copy, "bootcmd"), 1) << "copy " << device + 1;
      EXPECT_EQ(envcopies::count_of(copy, "bootargs"), 1) << "copy " << device + 1;
    }
    Boot b = board.boot();
    ASSERT_TRUE(b.ok) << b.text;
    EXPECT_EQ(b.kernel_bank, 2) << b.text;
    EXPECT_EQ(b.root_bank, 2) << b.text;
  }
}

}  // namespace
}  // namespace upgrade_test
