// Partition records: the text form, parsing, loading the table, storing one
// record and storing the boot texts.
#include <fcntl.h>
#include <string.h>

#include <string>

#include "common/packed.h"
#include "env/env.h"
#include "parts/parts.h"
#include "parts/parts_test_board.h"

namespace {

using partstest::BoardTest;
using partstest::capture_stderr;

// Tests the record text in both directions, then stores and loads records and boot texts through
// the environment of a simulated board. Records made by make_record are zero-filled, so
// expect_record can compare them byte for byte. Board tests call open_board before touching the
// environment; reload() makes later gets answer from flash, and boot_env() reads the flash as the
// boot loader would. Tests of refused stores take boot_env() beforehand and expect the same map
// afterwards.
PartitionRecord make_record(const char* name, uint32_t size, uint32_t version, uint32_t date) {
  PartitionRecord record;
  memset(&record, 0, sizeof(record));
  strncpy(record.name, name, sizeof(record.name) - 1);
  record.size = size;
  record.version = version;
  record.date = date;
  return record;
}

// The field checks come first so that a failure names the field. The byte comparison after them
// relies on the struct having no padding: 32 bytes of name and three 4-byte numbers make its 44.
void expect_record(const PartitionRecord& actual, const PartitionRecord& expected) {
  EXPECT_STREQ(actual.name, expected.name);
  EXPECT_EQ(actual.size, expected.size);
  EXPECT_EQ(actual.version, expected.version);
  EXPECT_EQ(actual.date, expected.date);
  // Nothing written past the name's terminator.
  EXPECT_EQ(memcmp(&actual, &expected, sizeof(actual)), 0);
}

TEST(PartsNames, FixedOrderAndExactIndex) {
  const char* expected[] = {"uboot", "env1", "env2", "ker1", "ker2", "fs1",
                            "fs2",   "cfg",  "oem",  "rsd",  "ai"};
  for (int i = 0; i < kPartitionCount; i++) {
    EXPECT_STREQ(partition_names[i], expected[i]);
    EXPECT_EQ(partition_index(expected[i]), i);
  }
  // One is a prefix of "fs1" and "fs2", the other extends "fs1"; neither may match.
  EXPECT_EQ(partition_index("fs"), -1);
  EXPECT_EQ(partition_index("fs10"), -1);
  EXPECT_EQ(partition_index(""), -1);
  EXPECT_EQ(partition_index(nullptr), -1);
}

TEST(PartsRecordText, FormatsEveryFieldInOrder) {
  PartitionRecord record = make_record("ker1", 4194304, 0x01020304, make_date(2023, 5, 10));
  char text[kRecordTextSize];
  int length = format_part_info(text, sizeof(text), record.name, &record);
  // The date holds the year in its upper 16 bits, then a byte each for month and day: 2023 is
  // 0x07e7, May 05 and the 10th 0a.
  EXPECT_STREQ(text, "name:ker1\tver:0x01020304\tsize:4194304\tdate:0x07e7050a ");
  // snprintf returns the length the text needs, so equality shows that nothing was cut.
  EXPECT_EQ(length, static_cast<int>(strlen(text)));
  // The largest size must print as unsigned, not as -1, and the hex letters come out in lower
  // case.
  record = make_record("ai", 0xFFFFFFFFu, 0xABCDEF00u, 0);
  format_part_info(text, sizeof(text), "ai", &record);
  EXPECT_STREQ(text, "name:ai\tver:0xabcdef00\tsize:4294967295\tdate:0x00000000 ");
}

// What a text does not supply is zero in `expected`, because parsing starts from a cleared record.
struct ParseCase {
  const char* label;
  const char* text;
  PartitionRecord expected;
};

TEST(PartsParse, FollowsTheRecordTextRules) {
  // Of the 40 characters %31s takes 31; the next 'n' does not match "ver:", so the numbers after
  // it stay zero. make_record cuts the expected name to the same 31.
  const std::string long_name(40, 'n');
  const std::string long_text = "name:" + long_name + "\tver:0x00000001\tsize:2\tdate:0x00000003 ";
  // Parsing stops at the first mismatch and keeps what came before. "size:x" still yields the
  // version but loses the valid date behind it, and a text that does not begin with "name:" yields
  // nothing. In "size:2date:0x3" the number ends at the 'd', so no separator is needed there.
  const ParseCase cases[] = {
      {"full record", "name:ker1\tver:0x01020304\tsize:4194304\tdate:0x07e7050a ",
       make_record("ker1", 4194304, 0x01020304, 0x07e7050a)},
      {"only the name", "name:ker1", make_record("ker1", 0, 0, 0)},
      {"version of nine digits", "name:fs1\tver:0x123456789\tsize:10\tdate:0x00000001 ",
       make_record("fs1", 0, 0x12345678, 0)},
      {"not a record", "ver:0x01020304\tsize:1\tdate:0x1 ", make_record("", 0, 0, 0)},
      {"empty text", "", make_record("", 0, 0, 0)},
      {"no white space at all", "name:ai\tver:0x00000001size:2date:0x3",
       make_record("ai", 2, 1, 3)},
      {"runs of white space", "name:ai \n ver:0x1   size:2\t\tdate:0x3",
       make_record("ai", 2, 1, 3)},
      {"upper-case digits", "name:oem\tver:0xABCDEF01\tsize:7\tdate:0xFFFF0C1F ",
       make_record("oem", 7, 0xABCDEF01, 0xFFFF0C1F)},
      {"size not a number", "name:cfg\tver:0x00000009\tsize:x\tdate:0x1 ",
       make_record("cfg", 0, 9, 0)},
      {"name cut to its field", long_text.c_str(), make_record(long_name.c_str(), 0, 0, 0)},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    PartitionRecord record;
    // parse_part_info keeps the old value of a field it does not reach, so stack leftovers would
    // show up in the comparison.
    memset(&record, 0, sizeof(record));
    parse_part_info(c.text, &record);
    expect_record(record, c.expected);
  }
}

class PartsRecords : public BoardTest {};

TEST_F(PartsRecords, StoredRecordsLoadBackUnchanged) {
  open_board();
  // An ordinary record, one with all bits set in each number and one with zeros: the extremes show
  // that no number is cut or read as signed on the way.
  const PartitionRecord stored[] = {
      make_record("ker2", 3 * 1024 * 1024 + 17, make_version(45, 3, 5, 47),
                  make_date(2024, 12, 31)),
      make_record("uboot", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu),
      make_record("ai", 0, 0, 0),
  };
  for (const PartitionRecord& record : stored) ASSERT_EQ(set_fw_info(&record), 0);
  // Without this the table could be filled from the environment still in memory, and the flash
  // would go untested.
  reload();
  PartitionTable table;
  ASSERT_EQ(flprog_get_part_table(&table), 0);
  expect_record(table.records[kPartKer2], stored[0]);
  expect_record(table.records[kPartUboot], stored[1]);
  expect_record(table.records[kPartAi], stored[2]);
  // The boot loader's view of the flash holds the same text.
  EXPECT_EQ(boot_env()["ker2"], "name:ker2\tver:0x2d03052f\tsize:3145745\tdate:0x07e80c1f ");
}

TEST_F(PartsRecords, RecordWithoutNameTakesThePartitionName) {
  sim::BoardOptions options;
  // Starts without a stored "fs2", so the text found later can only come from this store.
  options.no_records = true;
  open_board(options);
  PartitionRecord record = make_record("", 8192, make_version(1, 2, 3, 4), make_date(2025, 1, 2));
  // The empty name makes the index count; "fs2" then serves both as the variable and as the name
  // inside the text.
  ASSERT_EQ(set_fw_info(&record, kPartFs2), 0);
  EXPECT_EQ(boot_env()["fs2"], "name:fs2\tver:0x01020304\tsize:8192\tdate:0x07e90102 ");
  reload();
  PartitionTable table;
  flprog_get_part_table(&table);
  expect_record(table.records[kPartFs2], make_record("fs2", 8192, 0x01020304, 0x07e90102));
}

TEST_F(PartsRecords, RecordWithoutNameOrIndexIsRefused) {
  open_board();
  const auto before = boot_env();
  PartitionRecord record = make_record("", 8192, 1, 2);
  // Valid indices are 0 to 10: these are the default just below, the first one past the end and
  // one far beyond.
  for (int index : {-1, kPartitionCount, 1000}) {
    SCOPED_TRACE(index);
    std::string err = capture_stderr([&] { EXPECT_LT(set_fw_info(&record, index), 0); });
    EXPECT_NE(err, "");
  }
  EXPECT_EQ(boot_env(), before);
  // The refused record must not have ended up under an empty variable name either.
  EXPECT_EQ(get(""), "<none>");
}

TEST_F(PartsRecords, MissingRecordsAreZero) {
  sim::BoardOptions options;
  options.no_records = true;
  open_board(options);
  PartitionTable table;
  // Shows that the zeros found below are written by the load.
  memset(&table, 0x5A, sizeof(table));
  ASSERT_EQ(flprog_get_part_table(&table), 0);
  PartitionRecord zero;
  memset(&zero, 0, sizeof(zero));
  for (const PartitionRecord& record : table.records) expect_record(record, zero);
  EXPECT_STREQ(table.bootargs, get("bootargs").c_str());
  EXPECT_STREQ(table.bootcmd, get("bootcmd").c_str());
  EXPECT_EQ(table.bootargs_too_long, 0);
  EXPECT_EQ(table.bootcmd_too_long, 0);
}

TEST_F(PartsRecords, RecordsOfTheBoardOptionsAreLoaded) {
  sim::BoardOptions options;
  options.records = {"ker1=1.2.3.4,4096,2023/5/10", "fs2=0.0.0.9,1,1999/12/1"};
  open_board(options);
  PartitionTable table;
  flprog_get_part_table(&table);
  expect_record(table.records[kPartKer1], make_record("ker1", 4096, 0x01020304, 0x07e7050a));
  expect_record(table.records[kPartFs2], make_record("fs2", 1, 9, make_date(1999, 12, 1)));
  // A partition missing from the options has no record, so its name stays empty.
  EXPECT_STREQ(table.records[kPartUboot].name, "");
}

TEST_F(PartsRecords, MalformedRecordTextsLoadPartly) {
  open_board();
  ASSERT_EQ(env_set("ker1", "name:ker1"), 0);
  ASSERT_EQ(env_set("fs1", "name:fs1\tver:0x123456789\tsize:10\tdate:0x00000001 "), 0);
  // Fails at "name:", so even the name stays empty, unlike "ker1" above, which keeps its name and
  // lacks the numbers.
  ASSERT_EQ(env_set("cfg", "garbage"), 0);
  PartitionTable table;
  flprog_get_part_table(&table);
  expect_record(table.records[kPartKer1], make_record("ker1", 0, 0, 0));
  expect_record(table.records[kPartFs1], make_record("fs1", 0, 0x12345678, 0));
  expect_record(table.records[kPartCfg], make_record("", 0, 0, 0));
}

TEST_F(PartsRecords, BootTextsOfTheDefaultEnvironment) {
  open_board();
  // Both copies erased: the default environment has a bootcmd and no bootargs.
  for (const char* device : {"/dev/mtd1", "/dev/mtd2"}) {
    platform::Platform& p = platform::current();
    int fd = p.open(device, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    platform::MtdInfo info{};
    ASSERT_EQ(p.mtd_get_info(fd, &info), 0);
    // Erases the device from offset 0 over its full size, so no part of a stored copy remains.
    ASSERT_EQ(p.mtd_erase(fd, 0, info.size), 0);
    p.close(fd);
  }
  // Keeps what the load prints about the erased copies out of the test output.
  capture_stderr([&] { reload(); });
  PartitionTable table;
  flprog_get_part_table(&table);
  EXPECT_STREQ(table.bootargs, "");
  EXPECT_STREQ(table.bootcmd, get("bootcmd").c_str());
  // Guards the comparison above: two empty texts would match as well.
  EXPECT_NE(table.bootcmd[0], '\0');
}

TEST_F(PartsRecords, OverlongBootTextsAreMarkedAndNeverStored) {
  struct Case {
    const char* variable;
    size_t length;
    bool too_long;
  };
  // 511 and 512 stand on either side of the limit for each variable; the longer ones show that the
  // flag does not depend on being just one over.
  const Case cases[] = {
      {"bootargs", 511, false}, {"bootargs", 512, true}, {"bootargs", 900, true},
      {"bootcmd", 511, false},  {"bootcmd", 512, true},  {"bootcmd", 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " of " + std::to_string(c.length));
    // A new board for each case; otherwise an overlong bootargs from an earlier case would still
    // be stored and set its flag during the bootcmd cases.
    open_board();
    std::string text = std::string(c.variable) == "bootargs"
                           ? "mem=256M ubi.mtd=fs1 root=ubi0:rootfs "
                           : "nand read 0x82000000 ker1 0x400000; ";
    // Pads with 'x' to the exact length, so the stored text can be compared in full.
    text.resize(c.length, 'x');
    ASSERT_EQ(env_set(c.variable, text.c_str()), 0);
    PartitionTable table;
    flprog_get_part_table(&table);
    bool args = std::string(c.variable) == "bootargs";
    const char* field = args ? table.bootargs : table.bootcmd;
    EXPECT_EQ(args ? table.bootargs_too_long : table.bootcmd_too_long, c.too_long ? 1 : 0);
    EXPECT_EQ(args ? table.bootcmd_too_long : table.bootargs_too_long, 0);
    // At 511 characters this is the whole text, at 512 or more the part that fits before the
    // terminator.
    EXPECT_EQ(std::string(field), text.substr(0, 511));
    const auto before = boot_env();
    if (c.too_long) {
      // The message must name the variable at fault, and the flash must still hold the full text
      // rather than the 511 characters in the table.
      std::string err = capture_stderr([&] { EXPECT_LT(set_boot_args(&table), 0); });
      EXPECT_NE(err.find(c.variable), std::string::npos) << err;
      EXPECT_EQ(boot_env(), before);
      EXPECT_EQ(boot_env()[c.variable], text);
    } else {
      EXPECT_EQ(set_boot_args(&table), 0);
      EXPECT_EQ(boot_env()[c.variable], text);
    }
  }
}

TEST_F(PartsRecords, UnterminatedBootTextIsNeverStored) {
  open_board();
  PartitionTable table;
  flprog_get_part_table(&table);
  const auto before = boot_env();
  // Fills all 512 bytes and leaves no terminator. The change comes after the load, so
  // bootcmd_too_long does not report it and the refusal has to come from looking at the field
  // itself.
  memset(table.bootcmd, 'k', sizeof(table.bootcmd));
  capture_stderr([&] { EXPECT_LT(set_boot_args(&table), 0); });
  EXPECT_EQ(boot_env(), before);
}

TEST_F(PartsRecords, BootTextsStoredTogetherInOneWrite) {
  open_board();
  // What one single-variable store costs on flash.
  recorder().erases = 0;
  // The cost of one store is measured, so the test does not depend on how many erases the
  // environment code needs for it.
  ASSERT_EQ(env_set("sn", "ABC"), 0);
  const int one_write = recorder().erases;
  // With a cost of 0 the comparisons in the loop would hold for any number of writes.
  ASSERT_GT(one_write, 0);

  struct Case {
    const char* label;
    const char* bootargs;
    const char* bootcmd;
    int writes;
  };
  // `writes` counts environment writes: storing the two texts separately would cost twice
  // `one_write` in the first case, and with both fields empty the flash must not be touched.
  const Case cases[] = {
      {"both", "console=ttyAMA0 ubi.mtd=fs2", "nand read 0x82000000 ker2 0x400000; bootm", 1},
      {"only bootargs", "console=ttyAMA0 ubi.mtd=fs1 x", "", 1},
      {"only bootcmd", "", "nand read ker9", 1},
      {"neither", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one board, so each is compared with what the previous one left, not with the
    // default environment.
    const auto before = boot_env();
    PartitionTable table;
    flprog_get_part_table(&table);
    strcpy(table.bootargs, c.bootargs);
    strcpy(table.bootcmd, c.bootcmd);
    // Reset after the load, so that only erases made by set_boot_args are counted.
    recorder().erases = 0;
    EXPECT_EQ(set_boot_args(&table), 0);
    EXPECT_EQ(recorder().erases, c.writes * one_write);
    auto after = boot_env();
    // An empty field neither clears nor deletes its variable.
    EXPECT_EQ(after["bootargs"], c.bootargs[0] != '\0' ? c.bootargs : before.at("bootargs"));
    EXPECT_EQ(after["bootcmd"], c.bootcmd[0] != '\0' ? c.bootcmd : before.at("bootcmd"));
  }
}

}  // namespace
