// The marker of an upgrade in progress, as real processes on simulated
// boards: an upgrade stopped part-way leaves no record of the old release on
// the bank it was rewriting, the switch to that bank is refused, and the
// next complete upgrade succeeds; a run without room for its stores writes
// nothing at all.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kKernelSize = 64 * kPage;
constexpr uint32_t kFsSize = 2048 * kPage;  // 32 blocks
// The release the board holds in bank 2 when it is created.
constexpr const char* kOldBank2Version = "45.7.0.78";

// Stores one variable as a run of the tool's environment store would.
void set_variable(const Board& board, const std::string& name, const std::string& value) {
  ProcessResult r =
      run({tool("env_store_tool"), "set", name, value}, {"UPDATE_BOARD=" + board.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
}

ImageSpec spec_for(const Board& board, unsigned build, uint32_t fs_size = kFsSize) {
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, build);
  spec.kernel_size = kKernelSize;
  spec.fs_size = fs_size;
  return spec;
}

// What stores and the whole upgrade cost on a default board.
struct Costs {
  uint64_t store_mutations = 0;  // one environment store
  uint64_t mutations = 0;        // the whole upgrade of spec_for(board, 3)
  uint64_t programs = 0;
};

const Costs& costs() {
  static const Costs c = [] {
    Costs out;
    Board probe;
    EXPECT_EQ(probe.update({"-D", "3"}).status, 0);
    out.store_mutations = probe.figures().mutations;
    Board board;
    Release rel = pack(board, spec_for(board, 3));
    EXPECT_EQ(board.update({"-u", rel.image}).status, 0);
    out.mutations = board.figures().mutations;
    out.programs = board.figures().page_programs;
    return out;
  }();
  return c;
}

// The default table with fs2 one block larger than the release's root file
// system; two bad blocks at its start leave too few good ones.
sim::BoardOptions small_fs2_with_bad_blocks() {
  sim::BoardOptions o;
  o.partitions = {{"uboot", 1 << 20}, {"env1", 512 << 10}, {"env2", 512 << 10},  {"ker1", 4 << 20},
                  {"ker2", 4 << 20},  {"fs1", 40 << 20},   {"fs2", 33 * kBlock}, {"cfg", 4 << 20},
                  {"oem", 2 << 20},   {"rsd", 2 << 20},    {"ai", 8 << 20}};
  // uboot 8, env1 4, env2 4, ker1 32, ker2 32 and fs1 320 blocks before fs2.
  constexpr uint32_t kFs2Block = 400;
  o.bad_blocks = {kFs2Block + 1, kFs2Block + 2};
  return o;
}

struct Row {
  const char* name;
  sim::BoardOptions board;
  // Arms the fault before the run.
  std::function<void(Board&)> arm;
  bool killed;        // the run is cut off (no exit status)
  int code;           // otherwise its result
  uint32_t retry_fs;  // root file system size of the complete upgrade after it
};

TEST(UpgradeMarker, AnInterruptedUpgradeLeavesNoStaleRecordAndNoSwitchToItsBank) {
  const Costs& c = costs();
  const uint64_t fs_pages = kFsSize / kPage;
  const std::vector<Row> rows = {
      // In the middle of fs2's pages: before them come the fs2 record's and
      // the final switch's stores.
      {"power cut inside fs2",
       {},
       [&](Board& b) {
         b.fault({"power-cut-after=" +
                  std::to_string(c.mutations - 2 * c.store_mutations - fs_pages / 2)});
       },
       true,
       0,
       kFsSize},
      {"too many bad blocks in fs2", small_fs2_with_bad_blocks(), nullptr, false,
       composite_code(kPartiallyWritten, true, kRootFsBit), kFsSize - 2 * kBlock},
      {"a page program fails inside fs2",
       {},
       [&](Board& b) { b.fault({"fail-program=" + std::to_string(c.programs - fs_pages / 2)}); },
       false,
       composite_code(kPageWriteFailed, true, kRootFsBit),
       kFsSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Board board(row.board);
    Boot before = board.boot_preview();
    ASSERT_TRUE(before.ok) << before.text;
    ASSERT_EQ(before.kernel_bank, 1);
    ASSERT_NE(board.update({"-v"}).out.find(kOldBank2Version), std::string::npos);
    Release rel = pack(board, spec_for(board, 3));
    if (row.arm) row.arm(board);
    ProcessResult r = board.update({"-u", rel.image});
    EXPECT_EQ(!r.exited, row.killed) << r.err;
    if (!row.killed) {
      EXPECT_EQ(r.status, row.code & 0xFF) << r.err;
    }
    board.fault({"clear"});

    // The kernel was verified and recorded; the root file system was not,
    // and its old record is gone with the marker still naming it.
    auto env = board.env();
    EXPECT_EQ(env["upfw_writing"], "fs2");
    EXPECT_FALSE(board.record("fs2").present);
    EXPECT_EQ(board.record("ker2").version, rel.header.entries[kEntryKer].version);
    ProcessResult shown = board.update({"-v"});
    EXPECT_EQ(shown.out.find(kOldBank2Version), std::string::npos) << shown.out;

    // The switch to the half-written bank is refused like any failed -S.
    const std::string nand_before = read_file(board.dir() + "/nand.map");
    ProcessResult s = board.update({"-S", "2"});
    EXPECT_EQ(s.status, 255);
    EXPECT_NE(s.err.find("An interrupted upgrade left fs2 unfinished; bank 2 is not switched to\n"
                         "switch system faild.\n"),
              std::string::npos)
        << s.err;
    EXPECT_TRUE(board.commands().empty() || board.commands().back() != "reboot");
    EXPECT_TRUE(read_file(board.dir() + "/nand.map") == nand_before) << "-S wrote to the flash";
    Boot after = board.boot();
    EXPECT_EQ(after.text, before.text);

    // A complete upgrade then succeeds and switches.
    Release again = pack(board, spec_for(board, 4, row.retry_fs));
    ProcessResult done = board.update({"-u", again.image});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(board.env().count("upfw_writing"), 0u);
    Boot now = board.boot();
    EXPECT_EQ(now.kernel_bank, 2) << now.text;
    EXPECT_EQ(now.root_bank, 2);
    EXPECT_EQ(now.kernel, again.kernel_name);
  }
}

TEST(UpgradeMarker, SwitchRefusalFollowsWhatTheMarkerNames) {
  struct Case {
    const char* marker;  // "" for none
    bool bank1;          // -S 1 switches
    bool bank2;          // -S 2 switches
  };
  const Case cases[] = {
      {"ker2 fs2", true, false},
      {"fs2", true, false},
      {"ker1", false, true},
      {"ai", true, true},
      {"uboot ker2 fs2", false, false},
      {"uboot", false, false},
      {"", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.marker);
    for (int bank : {1, 2}) {
      Board board;
      if (k.marker[0] != '\0') set_variable(board, "upfw_writing", k.marker);
      const auto env_before = board.env();
      ProcessResult s = board.update({"-S", std::to_string(bank)});
      const bool allowed = bank == 1 ? k.bank1 : k.bank2;
      if (allowed) {
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(board.boot().kernel_bank, bank);
      } else {
        EXPECT_EQ(s.status, 255);
        std::string line = std::string("An interrupted upgrade left ") + k.marker +
                           " unfinished; bank " + std::to_string(bank) + " is not switched to\n";
        EXPECT_NE(s.err.find(line), std::string::npos) << s.err;
        EXPECT_EQ(board.env(), env_before);
      }
    }
  }
}

// The flash outside the two environment partitions (mtd1 and mtd2, the
// second and third MiB... of the default table: blocks 8 to 15).
std::string flash_outside_environment(const Board& board) {
  std::string data = read_file(board.dir() + "/nand.bin");
  std::string map = read_file(board.dir() + "/nand.map");
  const size_t from = 8 * kBlock, to = 16 * kBlock;
  if (data.size() > from) data.replace(from, std::min(to, data.size()) - from, "");
  if (map.size() > from / kPage) {
    map.replace(from / kPage, std::min(to / kPage, map.size()) - from / kPage, "");
  }
  return data + map;
}

TEST(UpgradeMarker, ARunWithoutRoomOrWithAFailedFirstStoreWritesNothingOutsideTheEnvironment) {
  struct Case {
    const char* name;
    bool fill;          // the environment is filled to its last byte
    const char* fault;  // armed before the run
    const char* line;   // the run's own message
  };
  const Case cases[] = {
      {"full environment", true, nullptr,
       "The environment has no room for the upgrade's records and boot settings; nothing "
       "written\n"},
      {"the marker's store fails", false, "fail-erase=1",
       "Can't store the upgrade's marker in the environment; nothing written\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // With the board's code stored, the gate stores nothing: the marker's
    // store is the run's first write.
    sim::BoardOptions o;
    o.chipinfo = sim::kDefaultEepromCode;
    Board board(o);
    Release rel = pack(board, spec_for(board, 3));
    if (k.fill) {
      uint64_t used = 1;
      for (const auto& [name, value] : board.env()) used += name.size() + value.size() + 2;
      // Four variables "fillN=" VALUE NUL (one argument stays below the
      // kernel's limit of 128 KiB), the last byte left for the list's end.
      const uint64_t data = 0x40000 - 5;
      ASSERT_GT(data, used + 4 * 7);
      const uint64_t values = data - used - 4 * 7;
      for (int i = 0; i < 4; ++i) {
        const uint64_t n = i < 3 ? values / 4 : values - 3 * (values / 4);
        set_variable(board, "fill" + std::to_string(i), std::string(n, 'x'));
      }
      ASSERT_FALSE(testing::Test::HasFatalFailure());
    }
    if (k.fault != nullptr) board.fault({k.fault});
    const auto env_before = board.env();
    const std::string before = flash_outside_environment(board);
    ProcessResult r = board.update({"-u", rel.image});
    EXPECT_EQ(r.status, 224) << r.err;
    EXPECT_NE(r.err.find(k.line), std::string::npos) << r.err;
    EXPECT_EQ(board.log(),
              expected_log(kEnvironmentNoRoom, "update env faild, nothing written!\n"));
    EXPECT_TRUE(flash_outside_environment(board) == before) << "the flash outside changed";
    board.fault({"clear"});
    EXPECT_EQ(board.env(), env_before);
    EXPECT_EQ(board.commands(), std::vector<std::string>{}) << "nothing is quiesced";
  }
}

TEST(UpgradeMarker, ABoardWithoutRecordsStillSwitches) {
  sim::BoardOptions o;
  o.no_records = true;
  Board board(o);
  ProcessResult s = board.update({"-S", "2"});
  EXPECT_EQ(s.status, 0) << s.err;
  Boot b = board.boot();
  EXPECT_EQ(b.kernel_bank, 2) << b.text;
  EXPECT_EQ(b.root_bank, 2);
}

}  // namespace
}  // namespace upgrade_test
