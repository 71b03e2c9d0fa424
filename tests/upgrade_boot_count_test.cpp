// Boot counting where the boot loader counts boots ("bootlimit" in the
// environment): a bank switch arms the fallback to the bank booted before
// in the same write, upctl commit stops the count on a healthy bank, and an
// upgrade into the fallback's bank disarms it before it erases anything.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

// Arming a fallback sets these three together, and the tests loop over them to show that a
// disarmed environment keeps none.
const char* const kCountingVariables[] = {"upgrade_available", "bootcount", "altbootcmd"};

// A failed ASSERT returns from this helper only; the calling test records the failure and carries
// on.
void set_variable(const Board& board, const std::string& name, const std::string& value) {
  ProcessResult r =
      run({tool("env_store_tool"), "set", name, value}, {"UPDATE_BOARD=" + board.dir()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The result is returned unchecked because several tests expect a nonzero status from commit.
ProcessResult upctl(const Board& board, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool("upctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {"UPDATE_BOARD=" + board.dir()});
}

// Fills the environment with variables until `left` bytes are free (the data
// area of a copy less its entries and the empty entry that ends them).
void leave_free(const Board& board, size_t left) {
  constexpr size_t kDataArea = 0x40000 - 5;
  // The count starts at 1 for the empty entry that ends the list. Each variable adds its name,
  // '=', value and a null byte: bootlimit=1 takes 9 + 1 + 2 = 12 bytes.
  size_t used = 1;
  for (const auto& [name, value] : board.env()) used += name.size() + value.size() + 2;
  // Keeps the unsigned subtraction below from wrapping and leaves enough for at least one short
  // entry.
  ASSERT_GT(kDataArea - used, left + 16);
  size_t remaining = kDataArea - used - left;
  for (int i = 0; remaining > 0; ++i) {
    const std::string name = "fill" + std::to_string(i);
    // At most 100000 bytes an entry (an argument's limit), never fewer than
    // one character of value.
    size_t entry = remaining > 100000 ? 90000 : remaining;
    ASSERT_GE(entry, name.size() + 3);
    set_variable(board, name, std::string(entry - name.size() - 2, 'f'));
    remaining -= entry;
  }
}

ImageSpec spec_for(const Board& board) {
  ImageSpec spec;
  // The first field repeats the processor family of the running firmware, so the release matches
  // the board; family 3 would give 3.9.1.3.
  spec.version = version_text(board.family(), 9, 1, 3);
  return spec;
}

// The fallback the tool stores for a board whose boot texts are these, when
// it switches to `bank`.
std::string fallback_for(const std::string& bootargs, const std::string& bootcmd, int bank = 2) {
  // The single quotes keep a bootcmd with semicolons in one piece, and setenv with a name alone
  // removes that variable. `bank` is the bank being given up, recorded in upfw_fellback. saveenv
  // precedes the boot, so the restored settings are stored and later boots use them too.
  return "setenv bootargs '" + bootargs + "'; setenv bootcmd '" + bootcmd +
         "'; setenv upgrade_available; setenv bootcount; setenv upfw_fellback " +
         std::to_string(bank) + "; saveenv; run bootcmd";
}

// Both ways of switching banks must treat a missing bootlimit and a bootlimit of 0 alike, as no
// counting, and arm the same fallback when the limit is 2.
TEST(UpgradeBootCount, TheSwitchArmsTheFallbackOnlyWhereTheBootLoaderCounts) {
  struct Case {
    const char* name;
    const char* bootlimit;  // nullptr: none stored
    bool upgrade;           // the switch of update -u, or of -S 2
    bool armed;
  };
  const Case cases[] = {
      {"no bootlimit, upgrade", nullptr, true, false}, {"no bootlimit, -S", nullptr, false, false},
      {"bootlimit 0, upgrade", "0", true, false},      {"bootlimit 2, upgrade", "2", true, true},
      {"bootlimit 2, -S", "2", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Board board;
    if (k.bootlimit != nullptr) set_variable(board, "bootlimit", k.bootlimit);
    // Taken before the switch, because the expected fallback is built from the boot texts that the
    // switch replaces.
    const auto before = board.env();
    ProcessResult r;
    if (k.upgrade) {
      Release rel = pack(board, spec_for(board));
      r = board.update({"-u", rel.image});
    } else {
      r = board.update({"-S", "2"});
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // Without a limit there is nothing to arm, and with one the arming succeeds, so no case may
    // print a refusal.
    EXPECT_EQ(r.err.find("No boot fallback armed"), std::string::npos) << r.err;
    auto after = board.env();
    // Shows that the switch itself took place, so missing counting variables cannot be explained
    // by a run that did nothing.
    EXPECT_NE(after["bootcmd"], before.at("bootcmd"));
    if (k.armed) {
      EXPECT_EQ(after["upgrade_available"], "1");
      EXPECT_EQ(after["bootcount"], "0");
      EXPECT_EQ(after["altbootcmd"], fallback_for(before.at("bootargs"), before.at("bootcmd")));
    } else {
      for (const char* name : kCountingVariables) EXPECT_EQ(after.count(name), 0u) << name;
    }
    EXPECT_EQ(after.count("upfw_writing"), 0u);
  }
}

// A single quote in the old bootargs would end the quoted text inside altbootcmd early, and an
// overlong command is refused as well. Either way the tool names the reason, still exits with 0
// and leaves no part of the fallback behind.
TEST(UpgradeBootCount, AFallbackThatCannotBeWrittenSafelyIsLeftOutAndTheSwitchGoesOn) {
  // The two texts are 484 and 483 characters long. Only together with the 127 characters that
  // fallback_for puts around them do they pass the limit: 1094 against 1023.
  const std::string long_args =
      "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw " + std::string(420, 'x');
  const std::string long_cmd =
      "nand read 0x82000000 ker1 0x400000; bootm 0x82000000 " + std::string(430, 'y');
  struct Case {
    const char* name;
    std::string bootargs;
    std::string bootcmd;
    const char* line;
  };
  const Case cases[] = {
      {"a single quote in bootargs",
       "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw x='1'",
       "nand read 0x82000000 ker1 0x400000; bootm 0x82000000",
       "No boot fallback armed: the previous bootargs holds a single quote\n"},
      {"a fallback longer than 1023 characters", long_args, long_cmd,
       "No boot fallback armed: altbootcmd would be longer than 1023 characters\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Board board;
    set_variable(board, "bootlimit", "2");
    set_variable(board, "bootargs", k.bootargs);
    set_variable(board, "bootcmd", k.bootcmd);
    ProcessResult r = board.update({"-S", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(k.line), std::string::npos) << r.err;
    auto after = board.env();
    // The settings must now name bank 2, although both texts were set by hand and differ from the
    // board's defaults.
    EXPECT_NE(after["bootcmd"].find("ker2"), std::string::npos) << after["bootcmd"];
    EXPECT_NE(after["bootargs"].find("=fs2"), std::string::npos) << after["bootargs"];
    for (const char* name : kCountingVariables) EXPECT_EQ(after.count(name), 0u) << name;
  }
}

TEST(UpgradeBootCount, AnUpgradeIntoTheFallbacksBankDisarmsItInItsFirstWrite) {
  // Bank 2 was switched to and not committed; the board now runs bank 2 and
  // upgrades bank 1, the bank its fallback would boot.
  sim::BoardOptions o;
  o.bank = 2;
  o.chipinfo = sim::kDefaultEepromCode;  // the gate stores nothing
  Board board(o);
  set_variable(board, "bootlimit", "2");
  set_variable(board, "upgrade_available", "1");
  set_variable(board, "bootcount", "1");
  // The fallback is written by hand in the form a switch from bank 1 to bank 2 would store, so it
  // leads back to the bank this upgrade is about to overwrite.
  set_variable(board, "altbootcmd",
               fallback_for(sim::default_bootargs(1),
                            "nand read 0x82000000 ker1 0x400000; "
                            "bootm 0x82000000"));
  // A power cut right after the first store: the marker's.
  ProcessResult probe = board.update({"-D", "3"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  // The figures describe the last run, so they are read before another one starts. The probe's
  // count gives the cut point: if it made 3 changes, the upgrade is cut after its third.
  const uint64_t one_store = board.figures().mutations;
  Release rel = pack(board, spec_for(board));
  board.fault({"power-cut-after=" + std::to_string(one_store)});
  ProcessResult r = board.update({"-u", rel.image});
  // The simulated power cut ends the tool without a normal exit.
  EXPECT_FALSE(r.exited);
  board.fault({"clear"});
  auto env = board.env();
  // With only one store done, finding the marker and no counting variables proves that both
  // changes went out in the same write. Otherwise a cut between them could leave a fallback into a
  // half-erased bank.
  EXPECT_EQ(env["upfw_writing"], "ker1 fs1");
  for (const char* name : kCountingVariables) EXPECT_EQ(env.count(name), 0u) << name;
  // Disarming removes the state of one switch, not the setting that turns counting on.
  EXPECT_EQ(env["bootlimit"], "2");
  Boot b = board.boot();
  EXPECT_EQ(b.kernel_bank, 2) << b.text;
}

// Commit is tried in three states in turn: nothing armed, armed but still running the old bank,
// and running the selected bank. Each state is built on the one before, so the order of the steps
// matters.
TEST(UpgradeBootCount, CommitStopsTheCountOnlyOnTheBankTheSettingsSelect) {
  Board board;
  set_variable(board, "bootlimit", "2");
  // Nothing counted yet: nothing to commit, nothing written.
  ProcessResult idle = upctl(board, {"commit"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "nothing to commit: the boot loader is not counting boots\n");
  EXPECT_EQ(board.figures().mutations, 0u);

  Release rel = pack(board, spec_for(board));
  ASSERT_EQ(board.update({"-u", rel.image}).status, 0);
  // Still running bank 1 while the settings select bank 2.
  const auto armed = board.env();
  ProcessResult early = upctl(board, {"commit"});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.out,
            "not committed: bank 1 is running but the boot settings select bank 2; nothing "
            "written\n");
  // Comparing the whole environment shows that the refused commit altered no variable, not just
  // none of the counting ones.
  EXPECT_EQ(board.env(), armed);

  Boot b = board.boot();
  ASSERT_EQ(b.kernel_bank, 2) << b.text;
  ProcessResult done = upctl(board, {"commit", "--json"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("\"committed\": true"), std::string::npos) << done.out;
  auto after = board.env();
  EXPECT_EQ(after.count("upgrade_available"), 0u);
  EXPECT_EQ(after.count("bootcount"), 0u);
  // Commit ends the count but leaves the bank selection as the upgrade wrote it.
  EXPECT_EQ(after["bootcmd"], armed.at("bootcmd"));
  ProcessResult status = upctl(board, {"status"});
  EXPECT_NE(status.out.find("boot count   limit 2, committed (nothing counted)\n"),
            std::string::npos)
      << status.out;
}

TEST(UpgradeBootCount, ASwitchWithoutRoomForAFallbackDisarmsTheEarlierOne) {
  Board board({"--bootlimit", "1"});
  ASSERT_EQ(board.update({"-S", "2"}).status, 0);
  Boot first = board.boot();
  ASSERT_EQ(first.kernel_bank, 2) << first.text;
  // Arming stored 0 and the boot of bank 2 raised it to 1, so a live fallback is in place before
  // the next switch.
  ASSERT_EQ(board.env()["bootcount"], "1");
  // Room for the switch, not for a fallback that records the bank it left.
  leave_free(board, 10);
  ProcessResult r = board.update({"-S", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("No boot fallback armed: no room in the environment\n"), std::string::npos)
      << r.err;
  auto env = board.env();
  EXPECT_EQ(env["bootcmd"], sim::default_bootcmd(1));
  EXPECT_EQ(env["bootargs"], sim::default_bootargs(1));
  // Had the earlier variables stayed, the next boot would raise the count from 1 to 2, pass the
  // limit of 1 and run a fallback meant for the previous switch.
  for (const char* name : kCountingVariables) EXPECT_EQ(env.count(name), 0u) << name;
  // The next boots count nothing and run no fallback.
  for (int i = 0; i < 2; ++i) {
    ProcessResult b = board.boardsim({"boot", board.dir()});
    EXPECT_EQ(b.status, 0) << b.out;
    // rfind with position 0 matches only at the very start, so output printed ahead of the boot
    // line fails the check.
    EXPECT_EQ(b.out.rfind("booted bank 1: ", 0), 0u) << b.out;
    EXPECT_EQ(b.err, "");
  }
}

TEST(UpgradeFallback, AFallbackIsShownRefusedByCommitAndClearedByTheNextWrite) {
  for (bool by_upgrade : {false, true}) {
    SCOPED_TRACE(by_upgrade ? "cleared by an upgrade's first write" : "cleared by -S");
    Board board({"--bootlimit", "1"});
    Release rel = pack(board, spec_for(board));
    ASSERT_EQ(board.update({"-u", rel.image}).status, 0);
    EXPECT_NE(board.env()["altbootcmd"].find("setenv upfw_fellback 2; saveenv"), std::string::npos);
    // With a limit of 1, the failed first boot of bank 2 uses up the count, and the second boot
    // passes the limit and runs the fallback to bank 1.
    board.fault({"boot-fails=2:1"});
    EXPECT_FALSE(board.boot().ok);
    Boot back = board.boot();
    ASSERT_EQ(back.kernel_bank, 1) << back.text;
    // Kept to show, after both forms of the refused commit, that neither changed a variable.
    const auto fell_back = board.env();
    EXPECT_EQ(fell_back.at("upfw_fellback"), "2");

    ProcessResult status = upctl(board, {"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    nlohmann::json doc = nlohmann::json::parse(status.out);
    EXPECT_EQ(doc["fell_back_from"], 2);
    EXPECT_EQ(doc["running_bank"], 1);
    // The fallback also restored the boot settings, so the running bank and the next one agree
    // although bank 2 was the last one installed.
    EXPECT_EQ(doc["next_bank"], 1);
    status = upctl(board, {"status"});
    EXPECT_NE(status.out.find("boot count   limit 1, nothing counted: bank 2 did not come up and "
                              "the boot loader fell back\n"),
              std::string::npos)
        << status.out;

    for (bool json : {false, true}) {
      ProcessResult commit = upctl(board, json ? std::vector<std::string>{"commit", "--json"}
                                               : std::vector<std::string>{"commit"});
      EXPECT_EQ(commit.status, 1);
      // Read right after the commit, since the figures cover only the last run.
      EXPECT_EQ(board.figures().mutations, 0u);
      if (json) {
        nlohmann::json answer = nlohmann::json::parse(commit.out);
        EXPECT_EQ(answer["committed"], false);
        EXPECT_EQ(answer["fell_back_from"], 2);
        EXPECT_EQ(answer["reason"], "the camera runs bank 1 after a fallback from bank 2");
      } else {
        EXPECT_EQ(commit.out,
                  "the camera runs bank 1 after a fallback from bank 2; nothing committed\n");
      }
    }
    EXPECT_EQ(board.env(), fell_back);

    if (by_upgrade) {
      // A power cut right after the marker's store.
      ProcessResult probe = board.update({"-D", "1"});
      ASSERT_EQ(probe.status, 0) << probe.err;
      // The probe's single store again sets the cut point, so what the upgrade leaves is the
      // result of its first write alone.
      const uint64_t one_store = board.figures().mutations;
      ImageSpec again = spec_for(board);
      // A new tag gives the second image its own file name, upfw-R3.bin, beside the first release.
      again.tag = "R3";
      Release next = pack(board, again);
      board.fault({"power-cut-after=" + std::to_string(one_store)});
      EXPECT_FALSE(board.update({"-u", next.image}).exited);
      board.fault({"clear"});
      // The board runs bank 1 after the fallback, so the new upgrade goes into bank 2 again.
      EXPECT_EQ(board.env()["upfw_writing"], "ker2 fs2");
    } else {
      // Bank 1 is already selected, yet the command still writes, and that write drops the record
      // of the fallback.
      ASSERT_EQ(board.update({"-S", "1"}).status, 0);
    }
    EXPECT_EQ(board.env().count("upfw_fellback"), 0u);
    doc = nlohmann::json::parse(upctl(board, {"status", "--json"}).out);
    EXPECT_TRUE(doc["fell_back_from"].is_null());
  }
}

// Both variants start from the same upgrade with a limit of 2. The committed one must outlast the
// limit on bank 2, and the other must return to bank 1 and stay there.
TEST(UpgradeFallback, ANewBankThatFailsFallsBackAndACommittedOneStays) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed after its first good boot" : "never committed");
    Board board({"--bootlimit", "2"});
    Release rel = pack(board, spec_for(board));
    ProcessResult r = board.update({"-u", rel.image});
    ASSERT_EQ(r.status, 0) << r.err;
    if (commit) {
      Boot first = board.boot();
      ASSERT_EQ(first.kernel_bank, 2) << first.text;
      ProcessResult c = upctl(board, {"commit"});
      ASSERT_EQ(c.status, 0) << c.out << c.err;
      // Four boots are more than the limit allows, so a count still running would have brought
      // bank 1 back before the loop ends.
      for (int i = 0; i < 4; ++i) {
        Boot b = board.boot();
        EXPECT_EQ(b.kernel_bank, 2) << i << b.text;
        EXPECT_EQ(b.kernel, rel.kernel_name);
      }
      continue;
    }
    board.fault({"boot-fails=2:3"});
    // Two boots of bank 2 that do not come up, counted; the third boot
    // exceeds the limit and runs the fallback.
    for (int i = 0; i < 2; ++i) {
      ProcessResult b = board.boardsim({"boot", board.dir()});
      EXPECT_EQ(b.status, 1);
      EXPECT_NE(b.out.find("boot failed: kernel ker2 did not come up"), std::string::npos) << b.out;
      // The count is stored even though the kernel does not come up: 1 after the first attempt, 2
      // after the second. Without that, a bank that never starts would never reach the limit.
      EXPECT_EQ(board.env()["bootcount"], std::to_string(i + 1));
    }
    // The first of these boots would make the count 3, above 2, and runs the fallback. The other
    // two start bank 1 from the settings the fallback saved.
    for (int i = 0; i < 3; ++i) {
      Boot b = board.boot();
      EXPECT_EQ(b.kernel_bank, 1) << i << b.text;
      EXPECT_EQ(b.root_bank, 1);
    }
    auto env = board.env();
    // The fallback removes these itself before saving, so the old bank is not counted in turn.
    EXPECT_EQ(env.count("upgrade_available"), 0u);
    EXPECT_EQ(env.count("bootcount"), 0u);
  }
}

}  // namespace
}  // namespace upgrade_test
