// The -v and --show displays, byte for byte.
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "parts/commands.h"
#include "parts/parts.h"
#include "parts/parts_test_board.h"

namespace {

using partstest::BoardTest;
using partstest::capture_stderr;
using partstest::capture_stdout;

// Records with version 0 and size non-zero (ker2), the reverse (fs1), both
// non-zero (ker1, fs2) and a size below 1 KiB (ai).
const std::vector<std::string> kRecords = {
    "ker1=1.2.3.4,4194304,2023/5/10",     "ker2=0.0.0.0,2048,2021/2/3", "fs1=0.0.0.1,0,2020/1/1",
    "fs2=2.0.255.16,41943040,2024/12/31", "ai=3.0.0.1,100,2022/7/8",
};

const char* const kBankOneArgs = "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw";
const char* const kBankOneCmd = "nand read 0x82000000 ker1 0x400000; bootm 0x82000000";

struct Marking {
  const char* label;
  const char* bootargs;
  const char* bootcmd;
  // Headings of ker1, ker2, fs1, fs2, ai in that order.
  const char* headings[5];
};

const Marking kMarkings[] = {
    {"bank one",
     kBankOneArgs,
     kBankOneCmd,
     {"ker1:(current)", "ker2:", "fs1:(current)", "fs2:", "ai:"}},
    {"kernel of bank two, network root",
     "root=/dev/nfs rw nfsroot=10.0.0.1:/srv ip=dhcp",
     "nand read 0x82000000 ker2 0x400000; bootm",
     {"ker1:", "ker2:(current)", "fs1:(nfs)", "fs2:(nfs)", "ai:"}},
    {"current wins over nfs",
     "ubi.mtd=fs2 nfs",
     "tftp ker1",
     {"ker1:(current)", "ker2:", "fs1:(nfs)", "fs2:(current)", "ai:"}},
    {"name in bootcmd only",
     "console=ttyAMA0",
     "nand read fs1; load ai",
     {"ker1:", "ker2:", "fs1:(current)", "fs2:", "ai:(current)"}},
};

std::string version_lines(const char* heading, const char* version, const char* size,
                          const char* date) {
  return std::string(heading) + "\n\tversion = " + version + "\n\tsize    = " + size +
         "\n\tdate    = " + date + "\n";
}

class PartsDisplays : public BoardTest {
 protected:
  void set_boot_texts(const char* bootargs, const char* bootcmd) {
    ASSERT_EQ(env_set("bootargs", bootargs), 0);
    ASSERT_EQ(env_set("bootcmd", bootcmd), 0);
  }

  // What hs_printenv prints for the board's current environment.
  std::string printed_environment() {
    std::string text;
    for (const auto& [name, value] : boot_env_list()) text += name + "=" + value + "\n";
    return text;
  }
};

TEST_F(PartsDisplays, VersionListsRecordsWithAVersion) {
  sim::BoardOptions options;
  options.records = kRecords;
  open_board(options);
  for (const Marking& m : kMarkings) {
    SCOPED_TRACE(m.label);
    set_boot_texts(m.bootargs, m.bootcmd);
    std::string expected = "Quendal update version: 0.1.0.1\n" +
                           version_lines(m.headings[0], "1.2.3.4", "4096 K", "2023/5/10") +
                           version_lines(m.headings[2], "0.0.0.1", "0 K", "2020/1/1") +
                           version_lines(m.headings[3], "2.0.255.16", "40960 K", "2024/12/31") +
                           version_lines(m.headings[4], "3.0.0.1", "0 K", "2022/7/8");
    EXPECT_EQ(capture_stdout([] { show_version_info(); }), expected);
  }
}

TEST_F(PartsDisplays, ShowListsRecordsWithASizeThenTheDetails) {
  sim::BoardOptions options;
  options.records = kRecords;
  open_board(options);
  const std::string mtd = testsupport::read_file(path("root/proc/mtd"));
  for (const Marking& m : kMarkings) {
    SCOPED_TRACE(m.label);
    set_boot_texts(m.bootargs, m.bootcmd);
    std::string expected =
        "Quendal update version: 1.0.1 \n" +
        version_lines(m.headings[0], "1.2.3.4", "0x00400000 (4096 K)", "2023/5/10") +
        version_lines(m.headings[1], "0.0.0.0", "0x00000800 (2 K)", "2021/2/3") +
        version_lines(m.headings[3], "2.0.255.16", "0x02800000 (40960 K)", "2024/12/31") +
        version_lines(m.headings[4], "3.0.0.1", "0x00000064 (0 K)", "2022/7/8") +
        "\nMore details:\n\nMtd information: \n" + mtd + printed_environment();
    int result = 1;
    EXPECT_EQ(capture_stdout([&] { result = show_uboot_info(); }), expected);
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(recorder().commands.back(), "cat /proc/mtd ");
}

TEST_F(PartsDisplays, NoRecordsPrintOnlyTheFirstLines) {
  sim::BoardOptions options;
  options.no_records = true;
  open_board(options);
  EXPECT_EQ(capture_stdout([] { show_version_info(); }), "Quendal update version: 0.1.0.1\n");
  EXPECT_EQ(capture_stdout([] { show_part_info(); }), "Quendal update version: 1.0.1 \n");
  std::string shown = capture_stdout([] { show_uboot_info(); });
  EXPECT_EQ(
      shown.rfind("Quendal update version: 1.0.1 \n\nMore details:\n\nMtd information: \n", 0), 0u)
      << shown;
}

TEST_F(PartsDisplays, LargestFieldValues) {
  open_board();
  PartitionRecord record{};
  snprintf(record.name, sizeof(record.name), "oem");
  record.size = 0xFFFFFC00u;
  record.version = 0xFFFFFFFFu;
  record.date = 0xFFFF0C1Fu;
  ASSERT_EQ(set_fw_info(&record), 0);
  set_boot_texts(kBankOneArgs, kBankOneCmd);
  std::string shown = capture_stdout([] { show_part_info(); });
  EXPECT_NE(
      shown.find(version_lines("oem:", "255.255.255.255", "0xFFFFFC00 (4194303 K)", "65535/12/31")),
      std::string::npos)
      << shown;
}

TEST_F(PartsDisplays, ShowReportsAnEnvironmentThatCannotBePrinted) {
  open_board();
  close_board();
  // No environment devices: the load fails and nothing can be printed.
  testsupport::remove_tree(path("root/dev/mtd1"));
  testsupport::remove_tree(path("root/dev/mtd2"));
  capture_stderr([&] { attach(false); });
  int result = 0;
  std::string shown;
  std::string err =
      capture_stderr([&] { shown = capture_stdout([&] { result = show_uboot_info(); }); });
  EXPECT_LT(result, 0);
  EXPECT_NE(err.find("hs_printenv faild!\n"), std::string::npos) << err;
  EXPECT_EQ(shown.rfind("Quendal update version: 1.0.1 \n", 0), 0u);
}

}  // namespace
