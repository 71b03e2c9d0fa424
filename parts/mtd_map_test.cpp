// The MTD device map from /proc/mtd and the running bank from /proc/cmdline.
#include <fcntl.h>
#include <string.h>

#include <string>
#include <vector>

#include "parts/parts.h"
#include "parts/parts_test_board.h"

namespace {

using partstest::BoardTest;
using partstest::capture_stderr;

// Writes made-up /proc/mtd and /proc/cmdline texts into a simulated board and checks what
// get_mtd_info and get_running_bank make of them. The map tests join kHeader and mtd_line entries
// into a text and pass it to expect_map with the path wanted at each partition index. The bank
// tests write a command line and compare the bank returned and how the file was opened. Both
// fixtures open a board in SetUp, so a test starts from the board's default files and replaces
// just the one it is about.
const char* const kHeader = "dev:    size   erasesize  name\n";

// A /proc/mtd line in the kernel's format.
std::string mtd_line(int number, const std::string& name) {
  // Room for the short names used here; snprintf would cut a longer one before its closing quote,
  // and the parser would then skip the line.
  char line[128];
  snprintf(line, sizeof(line), "mtd%d: 00400000 00020000 \"%s\"\n", number, name.c_str());
  return line;
}

// Numbers the devices by partition index, so this text and numbered_paths() belong together.
std::string all_partitions() {
  std::string text = kHeader;
  for (int i = 0; i < kPartitionCount; i++) text += mtd_line(i, partition_names[i]);
  return text;
}

class PartsMtdMap : public BoardTest {
 protected:
  void SetUp() override { open_board(); }

  // Builds the map from `text` as /proc/mtd; expects each entry's path.
  void expect_map(const std::string& text, const std::vector<std::string>& paths) {
    testsupport::write_file(path("root/proc/mtd"), text);
    MtdDeviceMap map;
    // The pattern makes the zero check below meaningful: the bytes after each path are zero
    // because get_mtd_info cleared them, not by chance.
    memset(&map, 0x5A, sizeof(map));
    recorder().commands.clear();
    ASSERT_EQ(get_mtd_info(&map), 0);
    for (int i = 0; i < kPartitionCount; i++) {
      SCOPED_TRACE(partition_names[i]);
      EXPECT_STREQ(map.entries[i].partition_name, partition_names[i]);
      EXPECT_STREQ(map.entries[i].device_path, paths[i].c_str());
      // Zero-filled after the text.
      const char* p = map.entries[i].device_path;
      // Starts at the terminator: for "/dev/mtd3" bytes 9 to 31 are checked.
      for (size_t k = strlen(p); k < sizeof(map.entries[i].device_path); k++) EXPECT_EQ(p[k], 0);
    }
    // One read of the file, no shell pipelines.
    EXPECT_TRUE(recorder().commands.empty());
  }
};

std::vector<std::string> numbered_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < kPartitionCount; i++) paths.push_back("/dev/mtd" + std::to_string(i));
  return paths;
}

TEST_F(PartsMtdMap, DefaultBoardListsEveryPartition) {
  MtdDeviceMap map;
  ASSERT_EQ(get_mtd_info(&map), 0);
  for (int i = 0; i < kPartitionCount; i++) {
    EXPECT_EQ(std::string(map.entries[i].device_path), "/dev/mtd" + std::to_string(i));
  }
}

TEST_F(PartsMtdMap, AllElevenNames) { expect_map(all_partitions(), numbered_paths()); }

TEST_F(PartsMtdMap, KernelNumbersNeedNotFollowTheNameOrder) {
  std::string text = kHeader;
  // The list runs from mtd30 for "ai" down to mtd20 for "uboot", so neither a line's position nor
  // its number gives the partition index; the quoted name must decide.
  for (int i = kPartitionCount - 1; i >= 0; i--) text += mtd_line(20 + i, partition_names[i]);
  std::vector<std::string> paths;
  for (int i = 0; i < kPartitionCount; i++) paths.push_back("/dev/mtd" + std::to_string(20 + i));
  expect_map(text, paths);
}

TEST_F(PartsMtdMap, MissingNameGivesTheBareDirectory) {
  std::string text = kHeader;
  for (int i = 0; i < kPartitionCount; i++) {
    // The numbers keep their gap: "cfg" would be mtd7, and "oem" stays mtd8. The unlisted entry
    // keeps the "/dev/" written before the file is read, and the call still returns 0.
    if (i != kPartCfg) text += mtd_line(i, partition_names[i]);
  }
  auto paths = numbered_paths();
  paths[kPartCfg] = "/dev/";
  expect_map(text, paths);
}

TEST_F(PartsMtdMap, OnlyTheExactQuotedNameIsTaken) {
  // "ai" is inside "ai_backup" and "main"; "fs1" inside "fs1old"; the
  // quoted names come before the lines of the partitions themselves.
  std::string text = kHeader + mtd_line(30, "ai_backup") + mtd_line(31, "fs1old") +
                     mtd_line(33, "ker2_old") + all_partitions().substr(strlen(kHeader)) +
                     mtd_line(32, "main") + mtd_line(34, "ker1");
  // The second "ker1", on mtd34, must lose to mtd3: once a name is found, later lines with it are
  // passed over.
  expect_map(text, numbered_paths());
}

TEST_F(PartsMtdMap, LinesThatNameNoDeviceGiveTheBareDirectory) {
  auto paths = numbered_paths();
  std::string text = all_partitions();
  // Replace lines: one starting with ':', one without ':', one whose device
  // name would not fit the path, devices that are not "mtdN", a name
  // without its quotes.
  text = kHeader;
  for (int i = 0; i < kPartitionCount; i++) {
    if (i == kPartUboot) {
      text += ": 00100000 00020000 \"uboot\"\n";
      paths[i] = "/dev/";
    } else if (i == kPartOem) {
      text += "mtd8 00100000 00020000 \"oem\"\n";
      paths[i] = "/dev/";
    } else if (i == kPartRsd) {
      text += std::string(27, 'm') + ": 00100000 00020000 \"rsd\"\n";
      paths[i] = "/dev/";
    } else if (i == kPartCfg) {
      text += std::string(26, 'm') + ": 00100000 00020000 \"cfg\"\n";
      paths[i] = "/dev/";
    } else if (i == kPartKer1) {
      // Taken as it stands, this name would give "/dev/../tmp/mtd3", a path outside /dev.
      text += "../tmp/mtd3: 00400000 00020000 \"ker1\"\n";
      paths[i] = "/dev/";
    } else if (i == kPartKer2) {
      // Passes the "mtd" prefix check and is stopped by the digits check, at the '/'.
      text += "mtd4/x: 00400000 00020000 \"ker2\"\n";
      paths[i] = "/dev/";
    } else if (i == kPartFs1) {
      text += "mtd5: 02800000 00020000 fs1\n";  // the name without its quotes
      paths[i] = "/dev/";
    } else {
      text += mtd_line(i, partition_names[i]);
    }
  }
  expect_map(text, paths);
}

TEST_F(PartsMtdMap, UnreadableListIsAFailure) {
  testsupport::remove_tree(path("root/proc/mtd"));
  MtdDeviceMap map;
  std::string err = capture_stderr([&] { EXPECT_EQ(get_mtd_info(&map), -1); });
  // perror appends the system's reason, so only the start of the message is compared.
  EXPECT_EQ(err.rfind("open /proc/mtd: ", 0), 0u) << err;
}

class PartsRunningBank : public BoardTest {
 protected:
  void SetUp() override { open_board(); }
};

TEST_F(PartsRunningBank, TakenFromTheKernelCommandLine) {
  const std::string nfs =
      "mem=256M console=ttyAMA0,115200 root=/dev/nfs rw nfsroot=192.168.1.2:/rootfs ip=dhcp";
  struct Case {
    const char* label;
    std::string cmdline;
    int bank;
  };
  // "fs1" is searched for before "fs2" over the whole text, so with both present the order does
  // not matter. The marker has 11 characters: after 1013 blanks it ends at byte 1024, the last one
  // read; after 1014 its final '2' is cut off and nothing matches.
  const Case cases[] = {
      {"fs1", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw", 1},
      {"fs2", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw", 2},
      {"both, fs2 first", "ubi.mtd=fs2 ubi.mtd=fs1", 1},
      {"fs1 followed by a digit", "ubi.mtd=fs12 root=ubi0:rootfs", 1},
      {"network root", nfs, -1},
      {"other root name", "ubi.mtd=rootfs", -1},
      {"empty", "", -1},
      {"marker within the first 1024 bytes", std::string(1013, ' ') + "ubi.mtd=fs2", 2},
      {"marker beyond the first 1024 bytes", std::string(1014, ' ') + "ubi.mtd=fs2", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::write_file(path("root/proc/cmdline"), c.cmdline + "\n");
    recorder().opens.clear();
    EXPECT_EQ(get_running_bank(), c.bank);
    ASSERT_EQ(recorder().opens.size(), 1u);
    EXPECT_EQ(recorder().opens[0].first, "/proc/cmdline");
    // O_ACCMODE masks out other open flags, so just the read-only mode is required.
    EXPECT_EQ(recorder().opens[0].second & O_ACCMODE, O_RDONLY);
  }
}

TEST_F(PartsRunningBank, DefaultBoardRunsBankOne) { EXPECT_EQ(get_running_bank(), 1); }

TEST_F(PartsRunningBank, NoCommandLine) {
  testsupport::remove_tree(path("root/proc/cmdline"));
  // The result is the same -1 as for a command line without a marker; the message on stderr tells
  // the two apart.
  std::string err = capture_stderr([&] { EXPECT_EQ(get_running_bank(), -1); });
  EXPECT_EQ(err.rfind("open /proc/cmdline: ", 0), 0u) << err;
}

}  // namespace
