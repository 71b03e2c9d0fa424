// boardsim and update on boards whose board.conf was edited by hand into
// what "boardsim create" refuses: every run refuses the board with the rule
// it breaks, before any of its files is opened.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::tool;
using testsupport::write_file;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BoardConf, LoadHoldsTheBoardToTheRulesOfCreate) {
  struct Case {
    const char* name;
    std::vector<std::string> create;  // options of boardsim create
    std::function<std::string(const std::string&)> edit;
    const char* badblocks;  // written to DIR/badblocks; nullptr: as made
    const char* error;
  } cases[] = {
      {"page size of 1",
       {},
       [](const std::string& t) { return replaced(t, "page_size = 2048", "page_size = 1"); },
       nullptr,
       "board.conf: page size must be a power of two >= 256\n"},
      {"block size not a power of two",
       {},
       [](const std::string& t) {
         return replaced(t, "block_size = 131072", "block_size = 196608");
       },
       nullptr,
       "board.conf: block size must be a power of two and a multiple of the page size\n"},
      // 2^43 more bytes: the page count is the old one plus 2^32, so a
      // count kept in 32 bits would still match nand.map.
      {"page count past 32 bits",
       {},
       [](const std::string& t) {
         std::string more;
         for (int i = 0; i < 4096; ++i)
           more += "partition = x" + std::to_string(i) + " 2147483648\n";
         return t + more;
       },
       nullptr,
       "board.conf: the chip has more than 4294967295 pages\n"},
      {"partition name with '='",
       {},
       [](const std::string& t) {
         return replaced(t, "partition = rsd 2097152", "partition = r=sd 2097152");
       },
       nullptr,
       "board.conf: bad partition name \"r=sd\"\n"},
      {"bad block in a NOR environment",
       {"--env-flash", "nor"},
       [](const std::string& t) { return t; },
       "8\n",
       "badblocks: NOR partition env1 cannot hold a bad block\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string board = tmp / "board";
    std::vector<std::string> create = {tool("boardsim"), "create", board};
    create.insert(create.end(), c.create.begin(), c.create.end());
    ASSERT_EQ(run(create).status, 0);
    write_file(board + "/board.conf", c.edit(read_file(board + "/board.conf")));
    if (c.badblocks != nullptr) write_file(board + "/badblocks", c.badblocks);

    for (const char* command : {"show", "boot", "env"}) {
      SCOPED_TRACE(command);
      ProcessResult r = run({tool("boardsim"), command, board});
      EXPECT_TRUE(r.exited);
      EXPECT_NE(r.status, 0) << r.out;
      // boot reports on standard output ("boot failed: ..."), the others on
      // standard error.
      EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
    }
    ProcessResult u = run({tool("update"), "-D", "3"}, {"UPDATE_BOARD=" + board});
    EXPECT_TRUE(u.exited);
    EXPECT_NE(u.status, 0) << u.out;
    EXPECT_NE(u.err.find(c.error), std::string::npos) << u.err;
  }
}

}  // namespace
