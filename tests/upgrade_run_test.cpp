// Whole upgrades as real processes: mkupfw packs, update installs on a
// simulated board, boardsim boots what the boot loader would take.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/config.h"
#include "sim/flash.h"
#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

const char* const kIpBootargs =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 ip=192.168.1.10:::255.255.255.0::eth0:off "
    "root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";

void expect_record(const Board& board, const std::string& name, const ImageEntry& entry) {
  SCOPED_TRACE(name);
  Record r = board.record(name);
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(r.version, entry.version);
  EXPECT_EQ(r.size, entry.size);
  EXPECT_EQ(r.date, entry.date);
}

void expect_success(const ProcessResult& r, const Board& board) {
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n\n end UPFW_run_update \n"), std::string::npos);
  ASSERT_GE(r.err.size(), 16u);
  EXPECT_EQ(r.err.substr(r.err.size() - 16), "update success!\n");
  EXPECT_EQ(board.log(), expected_log(0, "update success!\n"));
}

// Installs a new release from bank 1, then another from bank 2, on a board
// made with `options`.
void upgrade_there_and_back(const std::vector<std::string>& options) {
  Board board(options);
  ASSERT_TRUE(board.boot().ok);
  unsigned a = board.family();
  Record uboot = board.record("uboot");
  ASSERT_TRUE(uboot.present);
  unsigned c = (uboot.version >> 8) & 0xFF;

  // The kernel " ip=" setting is dropped by the upgrade.
  ProcessResult set = board.update({"--bootargs", kIpBootargs});
  ASSERT_EQ(set.status, 0) << set.err;

  ImageSpec spec;
  spec.tag = "R2";
  spec.version = version_text(a, 9, 1, 3);
  spec.kernel_size = 300001;  // odd sizes: padded by the packer
  spec.fs_size = 1234567;
  // bld qualifies (same field c, newer); bld2 does not (another variant).
  spec.bld_version = version_text((uboot.version >> 24) & 0xFF, 9, c, 200);
  spec.bld2_version = version_text(1, 1, (c + 1) & 0xFF, 1);
  spec.ai_version = version_text(a, 9, 1, 3);
  Release r2 = pack(board, spec);

  ProcessResult r = board.update({"-u", r2.image});
  expect_success(r, board);
  EXPECT_NE(r.out.find("  current is fs1 \n"), std::string::npos);
  EXPECT_NE(r.out.find("  current is ker1 \n"), std::string::npos);
  EXPECT_NE(r.out.find("bootargs have ip\n"), std::string::npos);
  EXPECT_NE(r.out.find("Update uboot partition:[1]\n"), std::string::npos);
  EXPECT_EQ(r.out.find("partition:[5]"), std::string::npos);
  EXPECT_NE(r.out.find("Update ai partition:[6]\n"), std::string::npos);
  expect_record(board, "ker2", r2.header.entries[kEntryKer]);
  expect_record(board, "fs2", r2.header.entries[kEntryFs]);
  expect_record(board, "uboot", r2.header.entries[kEntryBld]);
  EXPECT_EQ(read_file(board.root("/mnt/nand3/update.txt")), "11111111111111\n");
  expect_record(board, "ai", r2.header.entries[kEntryAi]);
  auto vars = board.env();
  EXPECT_EQ(vars["bootargs"],
            "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
            "init=/linuxrc");
  EXPECT_NE(vars["bootcmd"].find("ker2"), std::string::npos);
  EXPECT_EQ(vars["bootcmd"].find("ker1"), std::string::npos);

  Boot b = board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 2);
  EXPECT_EQ(b.root_bank, 2);
  EXPECT_EQ(b.kernel, r2.kernel_name);
  EXPECT_EQ(b.rootfs, r2.rootfs_name);

  // From bank 2 the next release goes back to bank 1.
  ImageSpec next;
  next.tag = "R3";
  next.version = version_text(a, 9, 2, 0);
  next.kernel_size = 200000;
  next.fs_size = 700000;
  Release r3 = pack(board, next);
  r = board.update({"-u", r3.image});
  expect_success(r, board);
  EXPECT_NE(r.out.find("  current is fs2 \n"), std::string::npos);
  EXPECT_NE(r.out.find("bootcmd do not have ip\n"), std::string::npos);
  expect_record(board, "ker1", r3.header.entries[kEntryKer]);
  expect_record(board, "fs1", r3.header.entries[kEntryFs]);
  expect_record(board, "ker2", r2.header.entries[kEntryKer]);
  b = board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 1);
  EXPECT_EQ(b.root_bank, 1);
  EXPECT_EQ(b.kernel, r3.kernel_name);
  EXPECT_EQ(b.rootfs, r3.rootfs_name);
}

TEST(UpgradeRun, NewReleaseGoesToTheOtherBankAndBackOnTheDefaultBoard) {
  upgrade_there_and_back({});
}

TEST(UpgradeRun, LargePagesWithPartialLastPagesVerifyAndBoot) {
  upgrade_there_and_back({"--page-size", "4096", "--oob-size", "200", "--block-size", "262144"});
}

TEST(UpgradeRun, BadBlocksInsideTheTargetPartitionsAreSkippedBothWays) {
  // ker2 is blocks 48..79 and fs2 blocks 400..719 of the default board.
  Board board({"--bad-block", "49", "--bad-block", "50", "--bad-block", "403"});
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  spec.kernel_size = 3 * 128 * 1024;
  spec.fs_size = 6 * 128 * 1024;
  Release rel = pack(board, spec);
  ProcessResult r = board.update({"-u", rel.image});
  expect_success(r, board);
  // Each bad block is reported by the write and again by the read-back.
  // Offsets are within the partition: ker2 blocks 1 and 2, fs2 block 3.
  for (const char* line : {"Bad block at 20000, 1 block(s) from 20000 will be skipped\n",
                           "Bad block at 40000, 1 block(s) from 40000 will be skipped\n",
                           "Bad block at 60000, 1 block(s) from 60000 will be skipped\n"}) {
    size_t first = r.err.find(line);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(line, first + 1), std::string::npos) << r.err;
  }
  Boot b = board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 2);
  EXPECT_EQ(b.kernel, rel.kernel_name);
  EXPECT_EQ(b.rootfs, rel.rootfs_name);
}

TEST(UpgradeRun, BoardWithoutRecordsGetsRecordsForTheWrittenPartitions) {
  sim::BoardOptions options;
  options.no_records = true;
  Board board(options);
  ASSERT_FALSE(board.record("ker2").present);
  ImageSpec spec;
  spec.version = version_text(0, 9, 1, 3);  // no fs record: family 0 passes the gate
  Release rel = pack(board, spec);
  ProcessResult r = board.update({"-u", rel.image});
  expect_success(r, board);
  expect_record(board, "ker2", rel.header.entries[kEntryKer]);
  expect_record(board, "fs2", rel.header.entries[kEntryFs]);
  EXPECT_FALSE(board.record("ker1").present);
  Boot b = board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 2);
}

TEST(UpgradeRun, BothQualifyingBootLoadersAreWrittenInSlotOrder) {
  Board board;
  Record uboot = board.record("uboot");
  unsigned c = (uboot.version >> 8) & 0xFF;
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  spec.bld_version = version_text(uboot.version >> 24, 9, c, 1);
  spec.bld2_version = version_text(uboot.version >> 24, 9, c, 2);
  Release rel = pack(board, spec);
  ProcessResult r = board.update({"-u", rel.image});
  expect_success(r, board);
  size_t first = r.out.find("Update uboot partition:[1]\n");
  size_t second = r.out.find("Update uboot partition:[5]\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // The record ends with the second boot loader's values.
  expect_record(board, "uboot", rel.header.entries[kEntryBld2]);
  std::vector<std::string> cmds = board.commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "/usr/sbin/flash_erase /dev/mtd0 0 0"), 2);
}

// A marker file, or an AI mask that differs from the running type, rewrites
// the AI partition also when the image carries no AI payload: it is erased
// whole and its record stored with size 0 and the entry's version and date.
// An entry with a size but offset 0 has no payload either: nothing of the
// image (its header) is written into the partition.
TEST(UpgradeRun, AiJobWithoutPayloadErasesThePartitionAndRecordsSizeZero) {
  const struct {
    const char* name;
    bool marker;
    uint32_t size_at_offset_0;  // entry 6's size with offset 0 (0: none)
  } rows[] = {
      {"AI mask differs", false, 0},
      {"/tmp/ai_update present", true, 0},
      {"AI mask differs, the entry has a size at offset 0", false, 64 * 1024},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool marker = row.marker;
    Board board;
    ASSERT_TRUE(board.record("ai").present);
    if (marker) testsupport::write_file(board.root("/tmp/ai_update"), "");
    ImageSpec spec;
    spec.version = version_text(board.family(), 9, 1, 3);
    spec.ai_mask = marker ? "1" : "6";
    Release rel = pack(board, spec);
    if (row.size_at_offset_0 != 0) {
      std::string raw = read_file(rel.host_image);
      ASSERT_GE(raw.size(), kImageHeaderSize);
      ImageHeader header;
      decode_image_header(reinterpret_cast<const unsigned char*>(raw.data()), &header);
      ASSERT_EQ(header.entries[kEntryAi].offset, 0u);
      ASSERT_EQ(header.entries[kEntryAi].crc32, 0u);
      header.entries[kEntryAi].size = row.size_at_offset_0;
      encode_image_header(header, reinterpret_cast<unsigned char*>(raw.data()));
      testsupport::write_file(rel.host_image, raw);
    }
    ProcessResult r = board.update({"-u", rel.image});
    expect_success(r, board);
    EXPECT_NE(r.out.find("Update ai partition:[6]\n"), std::string::npos);
    std::vector<std::string> cmds = board.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "/usr/sbin/flash_erase /dev/mtd10 0 0"), 1);
    Record after = board.record("ai");
    ASSERT_TRUE(after.present);
    EXPECT_EQ(after.size, 0u);
    EXPECT_EQ(after.version, rel.header.entries[kEntryAi].version);
    EXPECT_EQ(after.date, rel.header.entries[kEntryAi].date);
    // The partition is left erased.
    sim::BoardConfig config;
    sim::Flash flash;
    std::string error;
    ASSERT_EQ(sim::load_config(board.dir(), &config, &error), 0) << error;
    ASSERT_EQ(flash.open(board.dir(), config, false, &error), 0) << error;
    const sim::Partition& ai = config.partitions[config.partition_index("ai")];
    std::string start(128 * 1024, '\0');
    ASSERT_EQ(flash.read(ai.offset, start.data(), start.size()), 0);
    EXPECT_EQ(start, std::string(start.size(), '\xFF'));
  }
}

TEST(UpgradeRun, ProcessesStartedAreTheEraseOfEachPartitionAndTheDetach) {
  Board board;
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release rel = pack(board, spec);
  ASSERT_EQ(board.update({"-u", rel.image}).status, 0);
  std::vector<std::string> expected = {"ubidetach -d 1 /dev/ubi_ctrl",
                                       "/usr/sbin/flash_erase /dev/mtd4 0 0",
                                       "/usr/sbin/flash_erase /dev/mtd6 0 0"};
  EXPECT_EQ(board.commands(), expected);
}

// A bootargs longer than the table holds could not be stored back whole, so
// the run refuses before it writes any partition.
TEST(UpgradeRun, OverLongBootargsIsRefusedBeforeAnythingIsWritten) {
  Board board;
  std::string bootargs =
      "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
      "init=/linuxrc note=" +
      std::string(500, 'x');
  ProcessResult set =
      run({tool("env_store_tool"), "set", "bootargs", bootargs}, {"UPDATE_BOARD=" + board.dir()});
  ASSERT_EQ(set.status, 0) << set.err;
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release rel = pack(board, spec);
  ProcessResult r = board.update({"-u", rel.image});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 252) << r.out << r.err;
  EXPECT_NE(r.err.find("bootargs is longer than 511 characters; nothing written\n"
                       "flprog_get_part_table faild!\n"),
            std::string::npos)
      << r.err;
  for (const std::string& c : board.commands()) EXPECT_EQ(c.find("flash_erase"), std::string::npos);
  ProcessResult get =
      run({tool("env_store_tool"), "get", "bootargs"}, {"UPDATE_BOARD=" + board.dir()});
  EXPECT_EQ(get.out, "bootargs=" + bootargs + "\n");
}

}  // namespace
}  // namespace upgrade_test
