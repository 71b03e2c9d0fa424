// Whole runs of update: the help listing, option errors, the immediate
// options in command-line order, and the positional image path.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "report/upgrade_log.h"
#include "tests/cli_board.h"
#include "tests/support/support.h"

namespace {

using clitest::Board;
using clitest::usage;

// Runs the real update program and compares exit status, standard output and standard error with
// exact expected text. Each test builds a simulated board and passes argument lists to it. The
// option table also reads the board's variables before and after each run, so a run must set what
// its row lists and leave the rest alone. The other tests cover the help text, the order in which
// options act, and how the image path is chosen and limited in length.
const std::string kVersionLine = "Quendal update version: 0.1.0.1\n";

// getopt starts its own error lines with the program name it was run under, so expected messages
// need the full tool path, not just "update".
std::string argv0() { return testsupport::tool("update"); }

// Turns the variable list into a map so that comparisons ignore the order of storage. If a name
// occurred twice, the map would keep its first value.
std::map<std::string, std::string> as_map(
    const std::vector<std::pair<std::string, std::string>>& v) {
  return std::map<std::string, std::string>(v.begin(), v.end());
}

TEST(CliOptions, HelpListingByteForByte) {
  Board board;
  auto r = board.update({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine + usage());
  EXPECT_EQ(r.err, "");
}

// In this table a status of 255 goes with the usage text on standard output and the reason on
// standard error, while success prints nothing. Delays keep their low byte: 300 = 256 + 44 gives
// 44, and -1 gives 255. An undefined option ends parsing, so "-D 5 -x -D 6" leaves bootdelay at 5,
// but a refused value does not stop the options after it.
TEST(CliOptions, OptionCases) {
  // Lengths on both sides of each limit: with the closing NUL, 31 and 511 characters take exactly
  // 32 and 512 bytes, and one character more no longer fits.
  const std::string sn31(31, 's'), sn32(32, 's');
  const std::string text511(511, 'c'), text512(512, 'c');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::map<std::string, std::string> changed;  // variables set by the run
  } cases[] = {
      {"nothing", {}, 0, "", "", {}},
      {"-?", {"-?"}, 255, usage(), "Error: Unknow option\n", {}},
      {"undefined letter",
       {"-h"},
       255,
       usage(),
       argv0() + ": invalid option -- 'h'\nError: Unknow option\n",
       {}},
      {"undefined long option",
       {"--nosuch"},
       255,
       usage(),
       argv0() + ": unrecognized option '--nosuch'\nError: Unknow option\n",
       {}},
      {"missing argument",
       {"-D"},
       255,
       usage(),
       argv0() + ": option requires an argument -- 'D'\nError: Unknow option\n",
       {}},
      {"missing long argument",
       {"--bootcmd"},
       255,
       usage(),
       argv0() + ": option '--bootcmd' requires an argument\nError: Unknow option\n",
       {}},
      {"delay 300 keeps the low 8 bits", {"-D", "300"}, 0, "", "", {{"bootdelay", "44"}}},
      {"delay in hexadecimal", {"--delay", "0x10"}, 0, "", "", {{"bootdelay", "16"}}},
      {"delay -1", {"-D", "-1"}, 0, "", "", {{"bootdelay", "255"}}},
      {"the later of two settings wins", {"-D", "3", "-D", "7"}, 0, "", "", {{"bootdelay", "7"}}},
      {"parsing stops at an undefined option",
       {"-x", "-D", "5"},
       255,
       usage(),
       argv0() + ": invalid option -- 'x'\nError: Unknow option\n",
       {}},
      {"options before an undefined one act",
       {"-D", "5", "-x", "-D", "6"},
       255,
       usage(),
       argv0() + ": invalid option -- 'x'\nError: Unknow option\n",
       {{"bootdelay", "5"}}},
      {"options after a failed one still act",
       {"-S", "3", "-D", "5"},
       255,
       usage(),
       "Unknown fs index, please choose 1 or 2\nswitch system faild.\n",
       {{"bootdelay", "5"}}},
      {"numbers that are kept but change nothing",
       {"--auto_boot", "0", "--pri_addr", "0x100", "--auto_dl", "9"},
       0,
       "",
       "",
       {}},
      {"bootargs then bootcmd through the shared buffer",
       {"--bootargs", "mem=64M ubi.mtd=fs1", "--bootcmd", "nand read ker1"},
       0,
       "",
       "",
       {{"bootargs", "mem=64M ubi.mtd=fs1"}, {"bootcmd", "nand read ker1"}}},
      {"every text setting",
       {"-N",           sn31,
        "-C",           text511,
        "--pri_file",   "f.bin",
        "--serverip",   "10.0.0.1",
        "-E",           "00:11:22:33:44:55",
        "--eth0_ip",    "10.0.0.2",
        "--eth0_mask",  "255.0.0.0",
        "--eth0_gw",    "10.0.0.254",
        "-W",           "66:77:88:99:aa:bb",
        "--wifi0_ip",   "10.1.0.2",
        "--wifi0_mask", "255.255.0.0",
        "--wifi0_gw",   "10.1.0.254"},
       0,
       "",
       "",
       {{"sn", sn31},
        {"bootargs", text511},
        {"bootfile", "f.bin"},
        {"serverip", "10.0.0.1"},
        {"ethaddr", "00:11:22:33:44:55"},
        {"ipaddr", "10.0.0.2"},
        {"netmask", "255.0.0.0"},
        {"gateway", "10.0.0.254"},
        {"wifimac", "66:77:88:99:aa:bb"},
        {"wifiip", "10.1.0.2"},
        {"wifinm", "255.255.0.0"},
        {"wifigw", "10.1.0.254"}}},
      // Texts that do not fit their buffers are refused, not cut.
      {"sn of 32 characters",
       {"--sn", sn32, "-D", "9"},
       255,
       usage(),
       "update sn faild.\n",
       {{"bootdelay", "9"}}},
      {"pri_file of 32 characters",
       {"--pri_file", sn32},
       255,
       usage(),
       "update pri_file faild.\n",
       {}},
      {"cmdline of 512 characters", {"-C", text512}, 255, usage(), "update cmdline faild.\n", {}},
      {"bootargs of 512 characters",
       {"--bootargs", text512},
       255,
       usage(),
       "update bootargs failed. \n",
       {}},
      {"bootcmd of 512 characters",
       {"--bootcmd", text512},
       255,
       usage(),
       "update bootcmd failed. \n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new board for each row, so settings made by one row cannot reach the next.
    Board board;
    // Must be read before the run. Overlaying only the row's changes on this baseline makes the
    // later comparison catch a variable that was altered, added or removed without being listed.
    auto expected = as_map(board.env());
    for (const auto& [name, value] : c.changed) expected[name] = value;
    auto r = board.update(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(as_map(board.env()), expected);
    // Option runs never write the upgrade log.
    EXPECT_FALSE(testsupport::file_exists(board.root(kUpgradeLogPath)));
  }
}

TEST(CliOptions, ImmediateOptionsActInOrderBeforeTheDeferredOnes) {
  Board board;
  auto r = board.update({"-l", "--help", "-v"});
  // The listing was asked for first but comes last; help and -v in order.
  const std::string head = kVersionLine + usage() + kVersionLine;
  // substr shortens its count to the text available, so output shorter than the head fails the
  // comparison instead of throwing.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  size_t list = r.out.find("List upfw /dev/shm/updateFM.bin infomation.\n");
  // Needed beside the next check: npos is the largest size_t, so a missing listing would pass the
  // greater-than test.
  EXPECT_NE(list, std::string::npos);
  // Means at or after head.size(), so the listing may follow the head directly. The head is never
  // empty, so the subtraction cannot wrap.
  EXPECT_GT(list, head.size() - 1);
  EXPECT_EQ(r.status, 255);  // no image at the default path
}

TEST(CliOptions, PositionalImagePath) {
  Board board;
  const std::string img = "/dev/shm/x.bin";
  // "/dev/shm/" has 9 characters, so 118 more make 127, the longest path accepted; p128 is one
  // over.
  const std::string p127 = "/dev/shm/" + std::string(127 - 9, 'p');
  const std::string p128 = p127 + "q";
  // With two positional paths neither is used, and the row expects the default path.
  struct Case {
    std::vector<std::string> args;
    std::string listed;  // path the listing names ("" when the run is refused)
  } cases[] = {
      {{"-l"}, "/dev/shm/updateFM.bin"},
      {{"-l", img}, img},
      {{img, "-l"}, img},  // before the options
      {{"-l", img, "/dev/shm/y.bin"}, "/dev/shm/updateFM.bin"},
      {{"-l", p127}, p127},
      {{"-l", p128}, ""},
  };
  for (const Case& c : cases) {
    // back() needs at least one argument, so a row with an empty list must not be added here.
    SCOPED_TRACE(c.args.back());
    auto r = board.update(c.args);
    EXPECT_EQ(r.status, 255);  // none of the files exists
    if (c.listed.empty()) {
      EXPECT_EQ(r.out, usage());
      // Names p128 directly, so another refused row would need its own path in this message.
      EXPECT_EQ(r.err, "Image path is longer than 127 characters: " + p128 + "\n");
    } else {
      // The heading is expected even though opening the image then fails, and no usage text
      // follows it, unlike a refused path.
      EXPECT_EQ(r.out, "List upfw " + c.listed + " infomation.\n");
      EXPECT_EQ(r.err, "open output imager: No such file or directory\nList upfw " + c.listed +
                           " infomation failed!\n");
    }
  }
}

}  // namespace
