// Bad blocks in the environment partitions, as real processes on simulated
// boards: a bad block in either 512 KiB range (env1 is blocks 8 to 11, env2
// 12 to 15, copies of two 128 KiB blocks) moves the copy to the next good
// block or lies where no copy is, and the upgrade succeeds and boots; a range
// with too few good blocks for a copy stops the upgrade before anything is
// written, fails the switch and the settings, and upctl says why.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

ImageSpec small_spec(const Board& board) {
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 4);
  spec.kernel_size = 64 * 2048;
  spec.fs_size = 256 * 2048;
  return spec;
}

// A board with the board's product code stored, so that the gate stores
// nothing and the upgrade's first write is its own.
sim::BoardOptions with_bad_blocks(const std::vector<uint32_t>& bad) {
  sim::BoardOptions o;
  o.chipinfo = sim::kDefaultEepromCode;
  o.bad_blocks = bad;
  return o;
}

nlohmann::json upctl_json(const Board& board, const std::string& command,
                          const std::vector<std::string>& more = {}) {
  std::vector<std::string> argv = {tool("upctl"), command, "--json"};
  argv.insert(argv.end(), more.begin(), more.end());
  ProcessResult r = run(argv, {"UPDATE_BOARD=" + board.dir()});
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return doc;
}

TEST(EnvBlocks, ABadBlockInEitherRangeMovesTheCopyAndTheUpgradeBoots) {
  for (uint32_t bad = 8; bad < 16; ++bad) {
    SCOPED_TRACE(bad);
    Board board(with_bad_blocks({bad}));
    Release rel = pack(board, small_spec(board));
    ProcessResult r = board.update({"-u", rel.image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.log(), expected_log(0, "update success!\n"));
    Boot b = board.boot();
    ASSERT_TRUE(b.ok) << b.text;
    EXPECT_EQ(b.kernel_bank, 2);
    EXPECT_EQ(b.root_bank, 2);
    EXPECT_EQ(b.rootfs, rel.rootfs_name);

    // Both copies are valid again and status names the bad block.
    nlohmann::json env = upctl_json(board, "status")["environment"];
    const int copy = bad < 12 ? 0 : 1;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const nlohmann::json& c = env["copies"][i];
      EXPECT_TRUE(c["crc_ok"].get<bool>()) << c;
      EXPECT_TRUE(c["writable"].get<bool>()) << c;
      const nlohmann::json expected =
          i == copy ? nlohmann::json::array({(bad % 4) * 0x20000}) : nlohmann::json::array();
      EXPECT_EQ(c["bad_blocks"], expected);
    }
  }
}

TEST(EnvBlocks, ARangeWithTooFewGoodBlocksStopsEveryStoreBeforeAnythingIsWritten) {
  struct Case {
    std::vector<uint32_t> bad;
    int copy;  // 1 or 2
  } cases[] = {{{8, 9, 10}, 1}, {{12, 14, 15}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    Board board(with_bad_blocks(c.bad));
    Release rel = pack(board, small_spec(board));
    const std::string device = c.copy == 1 ? "/dev/mtd1" : "/dev/mtd2";
    const auto env_before = board.env();
    const std::string nand_before = read_file(board.dir() + "/nand.map");

    // upctl check predicts it, and says which copy.
    nlohmann::json check = upctl_json(board, "check", {rel.image});
    EXPECT_EQ(check["verdict"]["code"], -32) << check["verdict"];
    EXPECT_EQ(check["failed_step"], "marker");
    const nlohmann::json& copy = check["environment"]["copies"][c.copy - 1];
    EXPECT_FALSE(copy["writable"].get<bool>()) << copy;
    EXPECT_EQ(copy["bad_block_count"], 3);
    EXPECT_TRUE(check["environment"]["copies"][2 - c.copy]["writable"].get<bool>());

    ProcessResult r = board.update({"-u", rel.image});
    EXPECT_EQ(r.status, 224) << r.err;
    EXPECT_NE(r.err.find("Environment copy " + std::to_string(c.copy) + " (" + device +
                         ") cannot be written: too few good blocks in its range; nothing "
                         "written\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(board.log(), expected_log(-32, "update env faild, nothing written!\n"));
    EXPECT_EQ(board.commands(), std::vector<std::string>{}) << "nothing is quiesced";

    // The switch and a setting fail as their rows do.
    ProcessResult s = board.update({"-S", "2"});
    EXPECT_EQ(s.status, 255);
    EXPECT_NE(s.err.find("switch system faild."), std::string::npos) << s.err;
    ProcessResult d = board.update({"-D", "3"});
    EXPECT_EQ(d.status, 255) << d.err;
    EXPECT_EQ(board.env(), env_before);
    EXPECT_TRUE(read_file(board.dir() + "/nand.map") == nand_before) << "the flash changed";

    // Status names the copy and its bad blocks.
    ProcessResult text = run({tool("upctl"), "status"}, {"UPDATE_BOARD=" + board.dir()});
    EXPECT_NE(text.out.find("copy " + std::to_string(c.copy) + " " + device +
                            ": 3 bad blocks in its range"),
              std::string::npos)
        << text.out;
    Boot b = board.boot();
    ASSERT_TRUE(b.ok) << b.text;
    EXPECT_EQ(b.kernel_bank, 1);
  }
}

}  // namespace
}  // namespace upgrade_test
