// Whole update runs on boards and images that carry what a well-made release
// never does: records under unexpected names, entries with a CRC and no
// payload, unrelated mounts and /proc/mtd lines that only look like ours.
#include <gtest/gtest.h>
#include <string.h>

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

// An AI entry with a CRC and no payload fails the verification, before any
// partition is touched; the board boots what it booted.
TEST(UpgradeHostile, EntryWithACrcAndNoPayloadIsRefusedBeforeAnyWrite) {
  Board board;
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release rel = pack(board, spec);
  std::string raw = read_file(rel.host_image);
  ImageHeader header;
  decode_image_header(reinterpret_cast<const unsigned char*>(raw.data()), &header);
  ImageEntry& ai = header.entries[kEntryAi];
  ai.offset = 0;
  ai.size = 0;
  ai.crc32 = 0x1234ABCD;
  memcpy(ai.name, "ai", 3);
  encode_image_header(header, reinterpret_cast<unsigned char*>(raw.data()));
  testsupport::write_file(rel.host_image, raw);
  testsupport::write_file(board.root("/tmp/ai_update"), "");  // the AI job is wanted
  Boot before = board.boot_preview();
  auto env_before = board.env();

  ProcessResult r = board.update({"-u", rel.image});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 254) << r.out << r.err;
  size_t at = r.err.find("check_img_crc ai failed\n");
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Verify update firmware faild!\n", at), std::string::npos) << r.err;
  for (const std::string& command : board.commands()) {
    EXPECT_EQ(command.find("flash_erase"), std::string::npos) << command;
  }
  // Only the gate's correction of the product code may have been stored.
  auto env_after = board.env();
  env_after.erase("chipinfo");
  env_before.erase("chipinfo");
  EXPECT_EQ(env_after, env_before);
  EXPECT_EQ(board.boot().text, before.text);
}

// /proc/mtd lines that only look like the kernel's partition: a longer name
// that contains "ker2", a device name leading out of /dev. The kernel goes
// to ker2 all the same, and nothing is written anywhere else.
TEST(UpgradeHostile, ProcMtdLinesThatOnlyResembleAPartitionAreNotTaken) {
  struct Case {
    const char* name;
    const char* line;  // put before the list's own lines
  } cases[] = {
      {"longer name listed first", "mtd3: 00400000 00020000 \"ker2_old\"\n"},
      {"device name leaving /dev", "../tmp/escape: 00400000 00020000 \"ker2\"\n"},
      {"device name with a slash", "mtd4/x: 00400000 00020000 \"ker2\"\n"},
      {"device that is not mtdN", "sda1: 00400000 00020000 \"ker2\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    const std::string list = read_file(board.root("/proc/mtd"));
    const size_t body = list.find('\n') + 1;  // after the heading
    testsupport::write_file(board.root("/proc/mtd"),
                            list.substr(0, body) + c.line + list.substr(body));
    testsupport::make_dirs(board.root("/tmp"));
    ImageSpec spec;
    spec.version = version_text(board.family(), 9, 1, 3);
    Release rel = pack(board, spec);
    ProcessResult r = board.update({"-u", rel.image});
    expect_installed(r, board);
    EXPECT_NE(r.out.find("dev \t    = /dev/mtd4\n"), std::string::npos) << r.out;
    EXPECT_FALSE(testsupport::file_exists(board.root("/tmp/escape")));
    Boot b = board.boot();
    ASSERT_TRUE(b.ok) << b.text;
    EXPECT_EQ(b.kernel_bank, 2);
    EXPECT_EQ(b.kernel, rel.kernel_name);
    EXPECT_EQ(b.root_bank, 2);
    // The running bank's kernel is intact: a switch back boots it.
    ASSERT_EQ(board.update({"-S", "1"}).status, 0);
    Boot back = board.boot();
    EXPECT_TRUE(back.ok) << back.text;
    EXPECT_EQ(back.kernel_bank, 1);
  }
}

// The gate's AI correction stores the product code only when it changes:
// a run whose correction leaves the stored code as it is writes no flash,
// whether the image is then accepted or refused.
TEST(UpgradeHostile, GateStoresTheProductCodeOnlyWhenItChanges) {
  struct Case {
    const char* name;
    const char* ai_mask;  // "16": the board's AI type (none) is refused
    std::vector<std::string> args;
  } cases[] = {
      {"-a of an accepted image", "1", {"-a"}},
      {"-a of a refused image", "16", {"-a"}},
      {"-u of a refused image", "16", {"-u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    ImageSpec spec;
    spec.version = version_text(board.family(), 9, 1, 3);
    spec.ai_mask = c.ai_mask;
    Release rel = pack(board, spec);
    // The first run stores the corrected code (when it differs from the
    // one the board was made with); every run after it stores nothing.
    std::vector<std::string> args = c.args;
    args.push_back(rel.image);
    board.update(args);
    const std::string chipinfo = board.env()["chipinfo"];
    ASSERT_FALSE(chipinfo.empty());
    for (int run = 0; run < 2; ++run) {
      ProcessResult r = board.update(args);
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.out.find("====update=chipinfo="), std::string::npos) << r.out;
      sim::Figures f = board.figures();
      EXPECT_EQ(f.block_erases, 0u);
      EXPECT_EQ(f.page_programs, 0u);
      EXPECT_EQ(board.env()["chipinfo"], chipinfo);
    }
  }
}

// A correction by the AI libraries installed is stored once, then kept.
TEST(UpgradeHostile, CorrectedProductCodeIsStoredOnce) {
  Board board(
      {"--chipinfo", "QDK47R6352TB807G0254P03311002299", "--ai-lib", "/opt/app/libs/libvinlpr.so"});
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  spec.ai_mask = "2";  // AI type 1, what the correction makes of the code
  Release rel = pack(board, spec);
  ProcessResult first = board.update({"-a", rel.image});
  EXPECT_NE(first.out.find("====update=chipinfo=QDK47R6352TB807G0254P033111C2299======\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(board.env()["chipinfo"], "QDK47R6352TB807G0254P033111C2299");
  EXPECT_GT(board.figures().block_erases, 0u);
  ProcessResult second = board.update({"-a", rel.image});
  EXPECT_EQ(second.out.find("====update=chipinfo="), std::string::npos) << second.out;
  EXPECT_EQ(board.figures().block_erases, 0u);
  EXPECT_EQ(board.env()["chipinfo"], "QDK47R6352TB807G0254P033111C2299");
}

}  // namespace
}  // namespace upgrade_test
