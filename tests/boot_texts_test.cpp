// Boot texts of other forms than the default: a bootcmd that loads the
// kernel through a variable ("${kernel_addr}") and bootargs in which another
// parameter names a root partition before ubi.mtd=. An upgrade and a bank
// switch select one bank in both, and the board boots that bank.
#include <gtest/gtest.h>

#include <string>

#include "tests/upgrade_board.h"

namespace upgrade_test {
namespace {

const char kBootcmd[] =
    "setenv kernel_addr 0x82000000; nand read ${kernel_addr} ker1 0x400000; bootm ${kernel_addr}";
const char kBootargs[] =
    "mem=256M console=ttyAMA0,115200 overlayroot=fs1 ubi.mtd=fs1 root=ubi0:rootfs rw "
    "rootfstype=ubifs";

std::string with_bank(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The board with the texts stored as a boot loader saves them, booted once
// so that it runs bank 1 with them.
void use_texts(Board& board) {
  ProcessResult r = board.boardsim({"env", "set", board.dir(), std::string("bootcmd=") + kBootcmd,
                                    std::string("bootargs=") + kBootargs});
  ASSERT_EQ(r.status, 0) << r.err;
  Boot b = board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  ASSERT_EQ(b.kernel_bank, 1);
  ASSERT_EQ(b.root_bank, 1);
}

TEST(BootTexts, AnUpgradeAndASwitchSelectOneBankInBothTexts) {
  Board board;
  use_texts(board);
  ImageSpec spec;
  spec.version = version_text(board.family(), 9, 1, 3);
  Release rel = pack(board, spec);
  ProcessResult r = board.update({"-u", rel.image});
  ASSERT_EQ(r.status, 0) << r.err;
  auto env = board.env();
  EXPECT_EQ(env["bootcmd"], with_bank(kBootcmd, " ker1 ", " ker2 "));
  EXPECT_EQ(env["bootargs"], with_bank(kBootargs, "ubi.mtd=fs1", "ubi.mtd=fs2"));
  Boot b = board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 2);
  EXPECT_EQ(b.root_bank, 2);
  EXPECT_EQ(b.kernel, rel.kernel_name);
  EXPECT_EQ(b.rootfs, rel.rootfs_name);

  // upctl status reads the same digits.
  ProcessResult status = run({tool("upctl"), "status"}, {"UPDATE_BOARD=" + board.dir()});
  EXPECT_NE(status.out.find("running bank 2\nnext boot    bank 2 (kernel 2, root 2)\n"),
            std::string::npos)
      << status.out;

  // Back to bank 1 with -S: both texts again name bank 1 and it boots.
  r = board.update({"-S", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  env = board.env();
  EXPECT_EQ(env["bootcmd"], kBootcmd);
  EXPECT_EQ(env["bootargs"], kBootargs);
  b = board.boot();
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(b.kernel_bank, 1);
  EXPECT_EQ(b.root_bank, 1);
}

}  // namespace
}  // namespace upgrade_test
