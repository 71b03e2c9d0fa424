// Whole update runs on boards and images that carry what a well-made release
// never does: records under unexpected names, entries with a CRC and no
// payload, unrelated mounts and /proc/mtd lines that only look like ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

void expect_installed(const ProcessResult& r, const Board& board) {
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(board.log(), expected_log(0, "update success!\n"));
}

// The boot-loader job stores its record as "uboot", whatever the board's
// record was called (or when there was none), and nothing else.
TEST(UpgradeHostile, BootLoaderRecordIsStoredUnderThePartitionName) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* uboot_value;  // written over the record before the run; nullptr: as made
  } cases[] = {
      {"no uboot record",
       {"--record", "ker1=45.7.0.80,196608,2023/5/10", "--record", "ker2=45.7.0.78,196608,2022/8/1",
        "--record", "fs1=45.7.0.80,393216,2023/5/10", "--record", "fs2=45.7.0.78,393216,2022/8/1"},
       nullptr},
      {"record naming another partition",
       {},
       "name:cfg\tver:0x01020005\tsize:1048576\tdate:0x07e70101 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.options);
    if (c.uboot_value != nullptr) {
      ProcessResult set = run({tool("env_store_tool"), "set", "uboot", c.uboot_value},
                              {"UPDATE_BOARD=" + board.dir()});
      ASSERT_EQ(set.status, 0) << set.err;
    }
    auto before = board.env();
    ImageSpec spec;
    spec.version = version_text(board.family(), 9, 1, 3);
    spec.bld_version = "1.2.0.9";  // variant 0 qualifies without a record
    Release rel = pack(board, spec);
    ProcessResult r = board.update({"-u", rel.image});
    expect_installed(r, board);
    EXPECT_NE(r.out.find("Update uboot partition:[1]\n"), std::string::npos) << r.out;
    Record uboot = board.record("uboot");
    ASSERT_TRUE(uboot.present);
    EXPECT_EQ(uboot.name, "uboot");
    EXPECT_EQ(uboot.version, rel.header.entries[kEntryBld].version);
    EXPECT_EQ(uboot.size, rel.header.entries[kEntryBld].size);
    auto after = board.env();
    EXPECT_EQ(after["cfg"], before["cfg"]);  // absent on both boards
    Boot b = board.boot();
    EXPECT_TRUE(b.ok) << b.text;
    EXPECT_EQ(b.kernel_bank, 2);
    EXPECT_EQ(b.root_bank, 2);
  }
}

}  // namespace
}  // namespace upgrade_test
