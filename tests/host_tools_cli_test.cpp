// The command-line conventions that mkupfw, boardsim and upctl share, as
// whole processes: --help on standard output with status 0, --version as
// "NAME VERSION", a usage error as one line with a hint to --help and status
// 2, a failure of the work with status 1; and sizes with K, M, G suffixes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/command_line.h"
#include "sim/board.h"
#include "tests/support/support.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;

enum class Outcome { kHelp, kVersion, kUsageError, kFailure };

struct Case {
  const char* program;
  std::vector<std::string> args;  // BOARD stands for a fresh board, MISSING for no file
  Outcome outcome;
};

TEST(HostToolsCli, HelpVersionUsageErrorAndFailureAreAlikeInEveryTool) {
  TempDir dir;
  const std::string board = dir / "board";
  ASSERT_EQ(sim::create_board(board, {}), 0);
  const std::string missing = dir / "missing";
  const Case cases[] = {
      {"mkupfw", {"--help"}, Outcome::kHelp},
      {"mkupfw", {"-h"}, Outcome::kHelp},
      {"mkupfw", {"--version"}, Outcome::kVersion},
      {"mkupfw", {"--bogus"}, Outcome::kUsageError},
      {"mkupfw", {"-o", "MISSING.bin", "ker:1.0.0"}, Outcome::kUsageError},
      {"mkupfw", {}, Outcome::kUsageError},
      {"mkupfw", {"--info", "MISSING"}, Outcome::kFailure},
      {"mkupfw", {"-o", "MISSING.bin", "--ai-mask", "1", "ker:1.0.0.0:MISSING"}, Outcome::kFailure},
      {"boardsim", {"--help"}, Outcome::kHelp},
      {"boardsim", {"create", "--help"}, Outcome::kHelp},
      {"boardsim", {"--version"}, Outcome::kVersion},
      {"boardsim", {}, Outcome::kUsageError},
      {"boardsim", {"frob", "BOARD"}, Outcome::kUsageError},
      {"boardsim", {"--bogus"}, Outcome::kUsageError},
      {"boardsim", {"create", "MISSING", "--page-size", "2X"}, Outcome::kUsageError},
      {"boardsim", {"create", "MISSING", "--colour", "red"}, Outcome::kUsageError},
      {"boardsim", {"payload", "-o", "MISSING", "--name", "k"}, Outcome::kUsageError},
      {"boardsim", {"fault", "BOARD"}, Outcome::kUsageError},
      {"boardsim", {"show", "MISSING"}, Outcome::kFailure},
      {"boardsim", {"create", "BOARD"}, Outcome::kFailure},  // not new, not empty
      {"boardsim", {"fault", "BOARD", "no-such-fault=1"}, Outcome::kFailure},
      {"upctl", {"--help"}, Outcome::kHelp},
      {"upctl", {"status", "--help"}, Outcome::kHelp},
      {"upctl", {"--version"}, Outcome::kVersion},
      {"upctl", {}, Outcome::kUsageError},
      {"upctl", {"frob"}, Outcome::kUsageError},
      {"upctl", {"status", "--bogus"}, Outcome::kUsageError},
      {"upctl", {"journal", "--runs", "0"}, Outcome::kUsageError},
      {"upctl", {"check", "/dev/shm/none.bin"}, Outcome::kFailure},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool(c.program)};
    std::string shown = c.program;
    for (const std::string& a : c.args) {
      shown += " " + a;
      if (a == "BOARD") {
        argv.push_back(board);
      } else if (a.rfind("MISSING", 0) == 0) {
        argv.push_back(missing + a.substr(7));
      } else if (a.find(":MISSING") != std::string::npos) {
        argv.push_back(a.substr(0, a.find(":MISSING") + 1) + missing);
      } else {
        argv.push_back(a);
      }
    }
    SCOPED_TRACE(shown);
    // upctl is update under another name: it only ever sees the board.
    auto r = run(argv, {"UPDATE_BOARD=" + board});
    ASSERT_TRUE(r.exited) << r.err;
    const std::string program = c.program;
    switch (c.outcome) {
      case Outcome::kHelp:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The usage of the program itself, on standard output.
        EXPECT_NE(r.out.find(program + " "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.rfind("usage: ", 0) == 0 || r.out.rfind("Usage: ", 0) == 0, true) << r.out;
        break;
      case Outcome::kVersion:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, program + " " + cmdline::project_version() + "\n");
        break;
      case Outcome::kUsageError: {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string hint = " (see '" + program + " --help')\n";
        EXPECT_EQ(r.err.rfind(program + ": ", 0), 0u) << r.err;
        ASSERT_GE(r.err.size(), hint.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
        break;
      }
      case Outcome::kFailure:
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.err.find("--help"), std::string::npos) << r.err;
        break;
    }
    EXPECT_FALSE(file_exists(missing)) << "a refused command left " << missing;
    EXPECT_FALSE(file_exists(missing + ".bin"));
  }
  // None of this touched the board.
  EXPECT_EQ(read_file(board + "/commands.log"), "");
}

// Sizes in K, M and G: a board partitioned with them, a payload of 64K.
TEST(HostToolsCli, SizesTakeKMAndGSuffixes) {
  TempDir dir;
  const std::string board = dir / "board";
  auto r = run({tool("boardsim"), "create",      board,         "--block-size", "128K",
                "--partition",    "uboot=1M",    "--partition", "env1=512K",    "--partition",
                "env2=512k",      "--partition", "ker1=4M",     "--partition",  "ker2=4m",
                "--partition",    "fs1=40M",     "--partition", "fs2=40M",      "--partition",
                "ai=0x1000K",     "--no-records"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string conf = read_file(board + "/board.conf");
  for (const char* line :
       {"block_size = 131072\n", "partition = uboot 1048576  # mtd0\n",
        "partition = env1 524288  # mtd1\n", "partition = env2 524288  # mtd2\n",
        "partition = ker2 4194304  # mtd4\n", "partition = fs1 41943040  # mtd5\n",
        "partition = ai 4194304  # mtd7\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line << conf;
  r = run({tool("boardsim"), "payload", "-o", dir / "k.img", "--name", "kernel", "--size", "64K"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "k.img").size(), 65536u);
  // A size past what the field holds is a usage error, not a wrapped value.
  r = run({tool("boardsim"), "payload", "-o", dir / "big.img", "--name", "k", "--size", "4G"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_FALSE(file_exists(dir / "big.img"));
}

}  // namespace
