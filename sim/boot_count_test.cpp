// The boot loader's boot count: the count saved while an upgrade is tried,
// the fallback to altbootcmd past bootlimit, and the boot-fails fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/config.h"
#include "sim/loader_env.h"
#include "sim/sim_platform.h"
#include "tests/support/support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using Entries = std::vector<std::string>;

// Index 0 stands for env1 and index 1 for env2. The tests use the same numbering for the copy
// taken, the copy written and env.chosen, while console text counts from one.
const char* const kDevices[2] = {"/dev/mtd1", "/dev/mtd2"};

// Uses EXPECT because a fatal gtest assertion can only sit in a function returning void. A failed
// creation is recorded, and the path is returned all the same.
std::string create(const TempDir& dir, const sim::BoardOptions& o = {}) {
  std::string board = dir / "board";
  EXPECT_EQ(sim::create_board(board, o), 0);
  return board;
}

// Returns the bytes as they lie on the device from offset 0, checksum and flag included, so that
// tests can compare copies bit for bit rather than through the loader's own parser.
std::string raw_copy(const std::string& board, int index) {
  auto p = sim::make_board_platform(board);
  std::string raw(sim::kEnvCopySize, '\0');
  int fd = p->open(kDevices[index], O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(p->pread(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  p->close(fd);
  return raw;
}

// Writes a copy holding `entries`; `crc_ok` false stores a wrong CRC.
void write_copy(const std::string& board, int index, const Entries& entries, uint8_t flag,
                bool crc_ok = true) {
  // A failed ASSERT in this helper returns only from the helper. The failure is recorded, but the
  // calling test carries on with whatever the device then holds.
  std::vector<unsigned char> copy = sim::env_copy_image(entries, flag);
  ASSERT_FALSE(copy.empty());
  // Byte 0 belongs to the stored CRC, so flipping one bit there spoils the checksum and leaves the
  // flag and the entries as given.
  if (!crc_ok) copy[0] ^= 1;
  auto p = sim::make_board_platform(board);
  int fd = p->open(kDevices[index], O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Programming flash can only clear bits, so the old copy has to be erased first or the new one
  // would be mixed with it.
  ASSERT_EQ(p->mtd_erase(fd, 0, 0x80000), 0);
  ASSERT_EQ(p->pwrite(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
  p->close(fd);
}

// Entries start at byte 5, after the four CRC bytes and the flag, and an empty entry ends the
// list. With "a=1" at 5, its NUL is at 8, so the next entry starts at 9. Each entry must have its
// closing NUL inside raw.
Entries entries_of(const std::string& raw) {
  Entries out;
  for (size_t at = 5; at < raw.size() && raw[at] != '\0';) {
    size_t end = raw.find('\0', at);
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The order counts: the tests compare whole lists, so the result matches a stored copy only if
// bootargs and bootcmd come first and the rest follow as passed.
Entries bank(int b, const Entries& more = {}) {
  Entries e = {"bootargs=" + sim::default_bootargs(b), "bootcmd=" + sim::default_bootcmd(b)};
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

// The altbootcmd the tool writes to fall back to bank `b`.
std::string fallback_to(int b) {
  // The quotes keep each value a single setenv argument even when it holds spaces or semicolons. A
  // setenv with a name alone deletes the variable, and saveenv comes before run bootcmd because a
  // successful boot never returns to the script.
  return "setenv bootargs '" + sim::default_bootargs(b) + "'; setenv bootcmd '" +
         sim::default_bootcmd(b) +
         "'; setenv upgrade_available; setenv bootcount; saveenv; run bootcmd";
}

// Expects kernel and root file system from the same bank. For bank 2 that is ker2 and fs2, both
// with release 45.7.0.78.
std::string booted(int b) {
  const char* release = b == 1 ? "45.7.0.80" : "45.7.0.78";
  std::string n = std::to_string(b);
  return "booted bank " + n + ": kernel ker" + n + " \"kernel " + release + "\", rootfs fs" + n +
         " \"rootfs " + release + "\"";
}

TEST(BootCount, IsSavedIntoTheCopyNotTakenWithTheFlagAdvanced) {
  // On NAND the new copy gets the taken copy's flag plus one, modulo 256: 2 gives 3, and 255 gives
  // 0. On NOR the new copy gets 1 and the copy taken is marked 0. An invalid copy plays no part,
  // so with env1 broken at 9 the saved flag is env2's 7 plus one.
  struct Case {
    const char* what;
    bool nor;
    int flag0, flag1;
    bool valid0;
    // The index of the copy the loader should take, and the flag it should write into the other
    // one.
    int taken, saved_flag;
  } cases[] = {
      {"NAND, env1 ahead", false, 2, 1, true, 0, 3},
      {"NAND, env2 at 255", false, 254, 255, true, 1, 0},
      {"NAND, env2 wrapped to 0", false, 255, 0, true, 1, 1},
      {"NAND, env1 invalid", false, 9, 7, false, 1, 8},
      {"NOR, env1 active", true, 1, 0, true, 0, 1},
      {"NOR, env2 active", true, 0, 1, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    sim::BoardOptions o;
    o.env_nor = c.nor;
    std::string board = create(dir, o);
    // The limit of 9 is well above the new count of 5, so bootcmd runs. Both copies hold the same
    // entries, so the booted bank can't tell which was taken; the console and the raw bytes must.
    Entries stored = bank(1, {"upgrade_available=1", "bootcount=4", "bootlimit=9"});
    write_copy(board, 0, stored, static_cast<uint8_t>(c.flag0), c.valid0);
    write_copy(board, 1, stored, static_cast<uint8_t>(c.flag1));
    // The save goes to the other copy, so the one just booted from survives if the write is cut
    // short.
    const int target = 1 - c.taken;
    std::string taken_before = raw_copy(board, c.taken);

    std::string out, console;
    ASSERT_EQ(sim::boot_board(board, &out, &console), 0) << out;
    EXPECT_EQ(out, booted(1));
    // In the first case env1 is taken, which makes target 1 and the text "saved into env2 (flag
    // 3)".
    EXPECT_EQ(console, "bootcount 5: saved into env" + std::to_string(target + 1) + " (flag " +
                           std::to_string(c.saved_flag) + ")\n");
    std::string saved = raw_copy(board, target);
    // Goes through uint8_t because char may be signed, and a flag above 127 would then read as
    // negative.
    EXPECT_EQ(static_cast<uint8_t>(saved[4]), c.saved_flag);
    // Comparing the full list shows that only bootcount moved, from 4 to 5, and that the other
    // entries kept their values and order.
    EXPECT_EQ(entries_of(saved), bank(1, {"upgrade_available=1", "bootcount=5", "bootlimit=9"}));
    std::string taken_after = raw_copy(board, c.taken);
    if (c.nor) {
      // Only the flag byte of the copy taken changes: it is now obsolete.
      EXPECT_EQ(taken_after[4], '\0');
      // Puts the old flag back so that the comparison below covers all the other bytes of the NOR
      // copy too.
      taken_after[4] = taken_before[4];
    }
    EXPECT_EQ(taken_after, taken_before);
    sim::BootEnvironment env;
    std::string error;
    ASSERT_EQ(sim::read_boot_environment(board, &env, &error), 0);
    EXPECT_TRUE(env.copies[target].crc_valid);
    // The saved copy must win the next choice, or the following boot would read the old count
    // again. In the wrapped case env1 now holds 0 against 255 in env2, and 0 counts as newer.
    EXPECT_EQ(env.chosen, target);
  }
}

TEST(BootCount, NothingIsCountedOrSavedWithoutAnUpgradeBeingTried) {
  // The empty string stands for a variable that is absent; the other two are present but don't
  // mean that an upgrade is being tried.
  for (const char* available : {"", "upgrade_available=0", "upgrade_available=no"}) {
    SCOPED_TRACE(available);
    TempDir dir;
    std::string board = create(dir);
    // A stale count past the limit: read as 0 while no upgrade is tried.
    Entries stored = bank(2, {"bootcount=7", "bootlimit=1", "altbootcmd=" + fallback_to(1)});
    if (available[0] != '\0') stored.emplace_back(available);
    write_copy(board, 0, stored, 5);
    // Both copies are kept for comparison, since a save would normally land in the one not taken.
    std::string before[2] = {raw_copy(board, 0), raw_copy(board, 1)};
    std::string out, console;
    ASSERT_EQ(sim::boot_board(board, &out, &console), 0) << out;
    EXPECT_EQ(out, booted(2));
    EXPECT_EQ(console, "");
    EXPECT_EQ(raw_copy(board, 0), before[0]);
    EXPECT_EQ(raw_copy(board, 1), before[1]);
  }
}

TEST(BootCount, PastTheLimitAltbootcmdRestoresSavesAndBootsThePreviousBank) {
  TempDir dir;
  std::string board = create(dir);
  // The first boot raises the count to 2, which does not exceed the limit of 2. The second raises
  // it to 3, and only then does altbootcmd run.
  const Entries trying = {"upgrade_available=1", "bootcount=1", "bootlimit=2",
                          "altbootcmd=" + fallback_to(1)};
  write_copy(board, 0, bank(2, trying), 7);
  // At the limit: counted, and bootcmd still runs.
  std::string out, console;
  ASSERT_EQ(sim::boot_board(board, &out, &console), 0) << out;
  EXPECT_EQ(out, booted(2));
  EXPECT_EQ(console, "bootcount 2: saved into env2 (flag 8)\n");
  // The kernel command line shows which bootargs were really used, apart from what the loader
  // reports.
  EXPECT_EQ(read_file(board + "/root/proc/cmdline"), sim::default_bootargs(2) + "\n");

  // Past it: the count is saved first, then altbootcmd runs.
  console.clear();
  ASSERT_EQ(sim::boot_board(board, &out, &console), 0) << out;
  EXPECT_EQ(out, booted(1));
  EXPECT_EQ(console,
            "bootcount 3: saved into env1 (flag 9)\n"
            "bootcount 3 exceeds bootlimit 2: running altbootcmd\n"
            "saveenv: saved into env2 (flag 10)\n");
  // This is the save made before altbootcmd ran: it still names bank 2 and still holds the upgrade
  // variables. The script's own saveenv then went to env2 with the next flag, 10.
  EXPECT_EQ(entries_of(raw_copy(board, 0)),
            bank(2, {"upgrade_available=1", "bootcount=3", "bootlimit=2",
                     "altbootcmd=" + fallback_to(1)}));
  // The script deleted upgrade_available and bootcount but left bootlimit and altbootcmd. They
  // have no effect without an upgrade being tried.
  EXPECT_EQ(entries_of(raw_copy(board, 1)),
            bank(1, {"bootlimit=2", "altbootcmd=" + fallback_to(1)}));
  EXPECT_EQ(read_file(board + "/root/proc/cmdline"), sim::default_bootargs(1) + "\n");
  sim::BoardConfig config;
  std::string error;
  // The board's stored configuration must follow the fallback as well, not just the environment.
  ASSERT_EQ(sim::load_config(board, &config, &error), 0) << error;
  EXPECT_EQ(config.bank, 1);

  // The board stays on bank 1, and nothing is saved any more.
  std::string env2 = raw_copy(board, 1);
  console.clear();
  ASSERT_EQ(sim::boot_board(board, &out, &console), 0) << out;
  EXPECT_EQ(out, booted(1));
  EXPECT_EQ(console, "");
  EXPECT_EQ(raw_copy(board, 1), env2);
}

TEST(BootCount, AFallbackThatCannotRunStopsTheBoot) {
  // Each script fails in its own way: no script at all, commands the loader can't run, an unclosed
  // quote, a ${...} reference, a script that ends without booting, and a run of an unset variable.
  struct Case {
    const char* altbootcmd;  // nullptr: none
    const char* output;
  } cases[] = {
      {nullptr, "boot failed: bootcount 3 exceeds bootlimit 2 and there is no altbootcmd"},
      {"reset", "boot failed: cannot run altbootcmd"},
      {"setenv upgrade_available; boot", "boot failed: cannot run altbootcmd"},
      {"setenv bootcmd 'nand read 0x82000000 ker1; run bootcmd",
       "boot failed: cannot run altbootcmd"},
      {"setenv bootcmd ${altcmd}; run bootcmd", "boot failed: cannot run altbootcmd"},
      {"setenv upgrade_available; saveenv", "boot failed: altbootcmd ended without booting"},
      {"run altboot2", "boot failed: altboot2 is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.altbootcmd == nullptr ? "none" : c.altbootcmd);
    TempDir dir;
    std::string board = create(dir);
    // One boot is enough here: the count goes from 2 to 3 and passes the limit straight away.
    Entries stored = bank(2, {"upgrade_available=1", "bootcount=2", "bootlimit=2"});
    if (c.altbootcmd != nullptr) stored.push_back(std::string("altbootcmd=") + c.altbootcmd);
    write_copy(board, 0, stored, 7);
    std::string out, console;
    EXPECT_EQ(sim::boot_board(board, &out, &console), 1);
    EXPECT_EQ(out, c.output);
    // The count was saved before; a script that cannot run changed nothing.
    EXPECT_EQ(console.rfind("bootcount 3: saved into env2 (flag 8)\n", 0), 0u) << console;
    sim::BootEnvironment env;
    std::string error;
    ASSERT_EQ(sim::read_boot_environment(board, &env, &error), 0);
    // Only the script that reaches saveenv can remove upgrade_available from flash. In the other
    // cases the stored variable must still be there.
    bool ran = console.find("saveenv") != std::string::npos;
    EXPECT_EQ(env.get("upgrade_available") == nullptr, ran);
    // The environment names bank 2, so finding bank 1's arguments here shows that no kernel was
    // started.
    EXPECT_EQ(read_file(board + "/root/proc/cmdline"), sim::default_bootargs(1) + "\n");
  }
}

TEST(BootCount, ASaveThatCannotBeWrittenIsReportedAndTheBootGoesOn) {
  TempDir dir;
  sim::BoardOptions o;
  o.bad_blocks = {12, 13, 15};  // env2 keeps one good block: too few for a copy
  std::string board = create(dir, o);
  // With no good copy possible in env2, env1 is the one taken and env2 would be the target of the
  // save.
  write_copy(board, 0, bank(1, {"upgrade_available=1", "bootcount=0"}), 3);
  std::string before = raw_copy(board, 0);
  std::string out, console;
  ASSERT_EQ(sim::boot_board(board, &out, &console), 0) << out;
  EXPECT_EQ(out, booted(1));
  EXPECT_EQ(console,
            "bootcount 1: cannot save the environment: env2 has too few good blocks for a copy\n");
  // The copy taken is not used as a substitute target, so flash still holds bootcount=0 although
  // the console reported 1.
  EXPECT_EQ(raw_copy(board, 0), before);
}

// Reads the faults back from the board's stored configuration, in order, so it shows what carries
// over from one run to the next.
std::vector<std::string> faults_of(const std::string& board) {
  sim::BoardConfig config;
  std::string error;
  EXPECT_EQ(sim::load_config(board, &config, &error), 0) << error;
  std::vector<std::string> out;
  for (const auto& f : config.faults) out.push_back(f.kind + "=" + f.value);
  return out;
}

// A boot-fails value is a bank and a number of boots: "2:2" fails the next two boots of bank 2.
// The second arm_faults call adds to the first one's list instead of replacing it.
TEST(BootFailsFault, FailsTheNextBootsOfItsBankAcrossRunsAndThenDisarms) {
  TempDir dir;
  std::string board = create(dir);
  ASSERT_EQ(sim::arm_faults(board, {"boot-fails=2:2"}), 0);
  ASSERT_EQ(sim::arm_faults(board, {"boot-fails=1:1", "mdio=not-ready"}), 0);
  EXPECT_EQ(faults_of(board),
            (std::vector<std::string>{"boot-fails=2:2", "boot-fails=1:1", "mdio=not-ready"}));
  std::string out;
  EXPECT_EQ(sim::boot_board(board, &out), 1);
  EXPECT_EQ(out, "boot failed: kernel ker1 did not come up");
  // The failed boot of bank 1 used up "1:1", and the entry vanished at zero. The fault of bank 2
  // is untouched because that bank was not booted.
  EXPECT_EQ(faults_of(board), (std::vector<std::string>{"boot-fails=2:2", "mdio=not-ready"}));
  ASSERT_EQ(sim::boot_board(board, &out), 0) << out;
  EXPECT_EQ(out, booted(1));

  // Bank 2: a boot that fails before its kernel starts takes none.
  write_copy(board, 0, bank(2), 7);
  // Kept from the successful bank 1 boot above, as the reference for showing later that failed
  // boots leave the command line alone.
  const std::string cmdline = read_file(board + "/root/proc/cmdline");
  {
    auto p = sim::make_board_platform(board);
    int fd = p->open("/dev/mtd4", O_RDWR, 0);
    std::vector<unsigned char> zeros(2048, 0);
    // The image header lies before this offset, so it still passes and the loader gets as far as
    // the data checksum. Zeros can be programmed without an erase because they only clear bits.
    ASSERT_EQ(p->pwrite(fd, zeros.data(), zeros.size(), 0x20000), 2048);  // ker2's image data
    p->close(fd);
  }
  EXPECT_EQ(sim::boot_board(board, &out), 1);
  EXPECT_EQ(out, "boot failed: kernel ker2: bad image data CRC");
  EXPECT_EQ(faults_of(board), (std::vector<std::string>{"boot-fails=2:2", "mdio=not-ready"}));

  // A fresh board is needed because ker2 on the first one is now damaged and would fail before the
  // fault could act.
  TempDir second;
  board = create(second);
  ASSERT_EQ(sim::arm_faults(board, {"boot-fails=2:2"}), 0);
  write_copy(board, 0, bank(2), 7);
  // The fault expected after each failed boot: the first lowers the number from 2 to 1, the second
  // removes the entry.
  for (const char* left : {"boot-fails=2:1", ""}) {
    EXPECT_EQ(sim::boot_board(board, &out), 1);
    EXPECT_EQ(out, "boot failed: kernel ker2 did not come up");
    EXPECT_EQ(faults_of(board),
              left[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{left});
    EXPECT_EQ(read_file(board + "/root/proc/cmdline"), cmdline);  // nothing booted
  }
  // With the fault used up, the same bank boots without any further change to the board.
  ASSERT_EQ(sim::boot_board(board, &out), 0) << out;
  EXPECT_EQ(out, booted(2));
}

}  // namespace
