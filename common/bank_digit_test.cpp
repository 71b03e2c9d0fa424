#include "common/bank_digit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Where the selector stands in `text`: the offset of the digit taken, -1 for
// none.
long offset_of(const char* text, const char* digit) { return digit == nullptr ? -1 : digit - text; }

TEST(BankDigit, TheKernelSelectorIsThePartitionWordsDigit) {
  struct Case {
    const char* bootcmd;
    long digit;  // offset, -1 none
    int bank;
  } cases[] = {
      {"nand read 0x82000000 ker1 0x400000; bootm 0x82000000", 24, 1},
      // The first "ker" starts no partition word: the word that follows.
      {"setenv kernel_addr 0x82000000; nand read ${kernel_addr} ker2 0x400000; bootm", 59, 2},
      {"nand read 0x82000000 'ker1' 0x400000", 25, 1},
      {"run loadker;ker2", 15, 2},
      // A first "ker" followed by any digit, at the end, or with a further
      // digit: the first, as ever.
      {"nand read 0x82000000 ker3 0x400000", 24, 0},
      {"nand read 0x82000000 ker", 24, 0},
      {"nand read 0x82000000 ker12 0x400000", 24, 1},
      {"nand read 0x82000000 ker1 0x400000; nand read 0x83000000 ker2", 24, 1},
      // No partition word after it: the first.
      {"setenv kernel_addr 0x82000000; nand read ${kernel_addr} ker12", 10, 0},
      {"nand read ${kernel_addr} xker2 0x400000", 15, 0},
      {"nand read ${kernel_addr} ker2x", 15, 0},
      {"bootp; bootm", -1, 0},
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bootcmd);
    EXPECT_EQ(offset_of(c.bootcmd, kernel_bank_digit(c.bootcmd)), c.digit);
    EXPECT_EQ(kernel_bank_of(c.bootcmd), c.bank);
  }
  EXPECT_EQ(kernel_bank_digit(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(kernel_bank_of(nullptr), 0);
}

TEST(BankDigit, TheRootSelectorIsTheUbiParametersDigit) {
  struct Case {
    const char* bootargs;
    long digit;
    int bank;
  } cases[] = {
      {"mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw", 42, 1},
      // The first "=fs" is another parameter's: the ubi.mtd= that follows.
      {"overlayroot=fs1 ubi.mtd=fs2 root=ubi0:rootfs", 26, 2},
      {"overlayroot=fs2 ubi.mtd=fs1,2048 root=ubi0:rootfs", 26, 1},
      {"xubi.mtd=fs2 ubi.mtd=fs1", 23, 1},
      // The first is the ubi.mtd= parameter, whatever follows its marker.
      {"ubi.mtd=fs12 overlayroot=fs2", 10, 1},
      {"ubi.mtd=fs", 10, 0},
      {"ubi.mtd=fs3 ubi.mtd=fs2", 10, 0},
      // No ubi.mtd= bank parameter after another first "=fs": the first.
      {"overlayroot=fs1", 14, 1},
      {"overlayroot=fs1 ubi.mtd=fs12", 14, 1},
      {"overlayroot=fs1 myubi.mtd=fs2", 14, 1},
      {"root=/dev/nfs nfsroot=10.0.0.1:/srv", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bootargs);
    EXPECT_EQ(offset_of(c.bootargs, root_bank_digit(c.bootargs)), c.digit);
    EXPECT_EQ(root_bank_of(c.bootargs), c.bank);
  }
  EXPECT_EQ(root_bank_of(nullptr), 0);
}

TEST(BankDigit, TheEditingFormsPointIntoTheText) {
  char bootcmd[] = "setenv kernel_addr 1; nand read ${kernel_addr} ker1 0x400000";
  *kernel_bank_digit(bootcmd) = '2';
  EXPECT_STREQ(bootcmd, "setenv kernel_addr 1; nand read ${kernel_addr} ker2 0x400000");
  char bootargs[] = "overlayroot=fs1 ubi.mtd=fs1";
  *root_bank_digit(bootargs) = '2';
  EXPECT_STREQ(bootargs, "overlayroot=fs1 ubi.mtd=fs2");
}

}  // namespace
