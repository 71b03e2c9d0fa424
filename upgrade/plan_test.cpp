#include "upgrade/plan.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A boot text as the plan holds it: a zero-filled array of fixed size. Copying at most size - 1
// bytes keeps the terminator, and a longer string is cut silently.
struct Field {
  char text[kBootTextSize];
  explicit Field(const std::string& s) {
    memset(text, 0, sizeof(text));
    memcpy(text, s.data(), std::min(s.size(), sizeof(text) - 1));
  }
};

TEST(Plan, RootSelectorNamesTheOtherBankOrRefuses) {
  struct Case {
    std::string bootargs;
    int bank;
    int result;
    std::string after, out, err;
  };
  const std::vector<Case> cases = {
      {"a ubi.mtd=fs1 b", 1, 0, "a ubi.mtd=fs2 b", "  current is fs1 \n", ""},
      {"a ubi.mtd=fs2 b", 2, 0, "a ubi.mtd=fs1 b", "  current is fs2 \n", ""},
      {"x=fs1 y=fs1", 1, 0, "x=fs2 y=fs1", "  current is fs1 \n", ""},  // first one only
      // Another parameter's "=fs" before the ubi.mtd= parameter.
      {"overlayroot=fs1 ubi.mtd=fs1 rw", 1, 0, "overlayroot=fs1 ubi.mtd=fs2 rw",
       "  current is fs1 \n", ""},
      {"overlayroot=fs2 ubi.mtd=fs1 rw", 1, 0, "overlayroot=fs2 ubi.mtd=fs2 rw",
       "  current is fs1 \n", ""},
      {"a ubi.mtd=fs1", 2, -10, "a ubi.mtd=fs1", "",
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"a ubi.mtd=fs2", 1, -10, "a ubi.mtd=fs2", "",
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"a ubi.mtd=fs1", -1, -10, "a ubi.mtd=fs1", "",
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"a ubi.mtd=fs", 1, -10, "a ubi.mtd=fs", "",
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"root=/dev/nfs", 1, -4, "root=/dev/nfs", "",
       "cmdline: root=/dev/nfs \nbootargs not find fs, maybe NFS!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bootargs);
    Field f(c.bootargs);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(upgrade::switch_root_selector(f.text, c.bank), c.result);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(std::string(f.text), c.after);
  }
}

TEST(Plan, KernelSelectorSetsTheDigitWhateverItWas) {
  struct Case {
    std::string bootcmd;
    int bank;
    int result;
    std::string after, out, err;
  };
  const std::vector<Case> cases = {
      {"nand read 0x82000000 ker1 0x400000", 1, 0, "nand read 0x82000000 ker2 0x400000",
       "  current is ker1 \n", ""},
      {"nand read 0x82000000 ker7 0x400000", 1, 0, "nand read 0x82000000 ker2 0x400000",
       "  current is ker1 \n", ""},
      {"nand read 0x82000000 ker2 0x400000", 2, 0, "nand read 0x82000000 ker1 0x400000",
       "  current is ker2 \n", ""},
      // A "ker" inside another word before the partition word.
      {"setenv kernel_addr 0x82000000; nand read ${kernel_addr} ker1 0x400000", 1, 0,
       "setenv kernel_addr 0x82000000; nand read ${kernel_addr} ker2 0x400000",
       "  current is ker1 \n", ""},
      {"nand read ker1", -1, -9, "nand read ker1", "",
       "  unknow bootcmd or current ker mismatch bootargs ker!\n"},
      {"bootp; bootm", 1, -4, "bootp; bootm", "", " bootcmd is null!\n"},
      // "ker" in the last bytes of a full field: no room for the digit.
      {std::string(508, 'x') + "ker", 1, -4, std::string(508, 'x') + "ker", "",
       " bootcmd is null!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bootcmd.substr(0, 40));
    Field f(c.bootcmd);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(upgrade::switch_kernel_selector(f.text, c.bank), c.result);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(std::string(f.text), c.after);
  }
}

TEST(Plan, IpSettingInsideBootargsIsRemovedWithItsLeadingBlank) {
  struct Case {
    std::string before, after, out;
  };
  // The blank before "ip=" goes and the one after it stays, so " ip=a rw" leaves " rw". Both
  // blanks are needed: a setting at the very start is not found, and one at the very end is
  // reported but kept. The long case shrinks from 506 to 501 characters with its tail intact.
  const std::vector<Case> cases = {
      {"mem=256M ip=1.2.3.4:::255.0.0.0::eth0:off ubi.mtd=fs1 rw", "mem=256M ubi.mtd=fs1 rw",
       "bootargs have ip\n"},
      {"mem=256M ip=a rw ip=b x", "mem=256M rw ip=b x", "bootargs have ip\n"},  // first only
      {"mem=256M rw ip=dhcp", "mem=256M rw ip=dhcp",
       "bootargs have ip\nbootargs do not have blank\n"},
      {"ip=dhcp mem=256M", "ip=dhcp mem=256M", "bootcmd do not have ip\n"},
      {"mem=256M rw", "mem=256M rw", "bootcmd do not have ip\n"},
      {std::string(400, 'a') + " ip=x " + std::string(100, 'b'),
       std::string(400, 'a') + " " + std::string(100, 'b'), "bootargs have ip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 40));
    Field f(c.before);
    // Deliberately not filled: the result may not depend on what the work buffer held before.
    char scratch[kBootTextSize];
    CaptureStdout();
    upgrade::remove_ip_setting(f.text, scratch);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(std::string(f.text), c.after);
  }
}

TEST(Plan, BootLoaderQualifiesOnSameVariantAndNoOlderVersion) {
  PartitionRecord running{};
  running.version = 0x01020503;  // field c = 5
  struct Case {
    uint32_t offset, size, version;
    bool planned;
  };
  // Two conditions besides a payload: field c, the third byte, must match, and the version must
  // not be lower. 0x01030603 is newer than 0x01020503 but has 6 there instead of 5, so it is
  // refused.
  const std::vector<Case> cases = {
      {2048, 131072, 0x01020503, true},   // equal
      {2048, 131072, 0x01030504, true},   // newer
      {2048, 131072, 0x01020502, false},  // older
      {2048, 131072, 0x01030603, false},  // other memory variant
      {0, 131072, 0x01030504, false},     // no payload
      {2048, 0, 0x01030504, false},
  };
  for (const auto& c : cases) {
    ImageEntry e{};
    e.offset = c.offset;
    e.size = c.size;
    e.version = c.version;
    EXPECT_EQ(upgrade::boot_loader_qualifies(e, running), c.planned) << std::hex << c.version;
  }
  // No record: only variant 0 qualifies.
  PartitionRecord none{};
  ImageEntry e{};
  e.offset = 2048;
  e.size = 131072;
  e.version = 0x01020003;
  EXPECT_TRUE(upgrade::boot_loader_qualifies(e, none));
  // The empty record's version is 0, so its field c is 0 too. This version is newer but carries 5
  // in that byte.
  e.version = 0x01020503;
  EXPECT_FALSE(upgrade::boot_loader_qualifies(e, none));
}

TEST(Plan, AiValueIsTheBitOfTheTypeNumber) {
  struct Case {
    const char* text;
    uint64_t value;
  };
  // The leading number is reduced to its low byte n, and the value is 1 << n, or 0 from 64 up. So
  // 259 becomes 3 and gives 8, 256 becomes 0 and gives 1, and -1 becomes 255 and gives 0. Text
  // without a number counts as type 0, which gives 1 and not 0.
  const std::vector<Case> cases = {
      {"", 1},
      {"3", 8},
      {"3\n", 8},
      {" 5", 32},
      {"63", 1ULL << 63},
      {"64", 0},
      {"256", 1},
      {"259", 8},
      {"-1", 0},
      {"abc", 1},
      {"4xyz", 16},
      {"+2", 4},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upgrade::ai_value_from_text(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
