// The setting operations: one variable each, stored unchanged.
#include <string>

#include "env/env.h"
#include "parts/commands.h"
#include "parts/parts_test_board.h"

namespace {

using partstest::BoardTest;
using partstest::capture_stderr;

class PartsSettings : public BoardTest {
 protected:
  void SetUp() override { open_board(); }
};

TEST_F(PartsSettings, EveryTextSettingStoresItsVariable) {
  struct Row {
    int (*operation)(const char*);
    const char* variable;
    const char* value;
  };
  const Row rows[] = {
      {set_sn, "sn", "SN0123456789"},
      {set_bootargs, "bootargs", "console=ttyAMA0 ubi.mtd=fs2"},
      {set_bootcmd, "bootcmd", "nand read 0x82000000 ker2 0x400000; bootm"},
      {set_bootfile, "bootfile", "uImage.bin"},
      {set_serverip, "serverip", "192.168.1.10"},
      {set_ethaddr, "ethaddr", "not-a-mac"},  // stored without a check of its form
      {set_ipaddr, "ipaddr", "192.168.1.20"},
      {set_netmask, "netmask", "255.255.255.0"},
      {set_gateway, "gateway", "192.168.1.1"},
      {set_wifimac, "wifimac", "02:00:00:00:00:01"},
      {set_wifiip, "wifiip", "10.0.0.2"},
      {set_wifinm, "wifinm", "255.0.0.0"},
      {set_wifigw, "wifigw", ""},  // an empty value is stored as such
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    auto expected = boot_env();
    expected[row.variable] = row.value;
    EXPECT_EQ(row.operation(row.value), 0);
    EXPECT_EQ(boot_env(), expected);
  }
}

TEST_F(PartsSettings, BootDelayIsStoredInDecimal) {
  // The option keeps the low 8 bits of its number: 300 arrives as 44, -1 as
  // 255, 0x10 as 16.
  const std::pair<uint8_t, const char*> cases[] = {{44, "44"}, {255, "255"}, {16, "16"}, {0, "0"}};
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(set_bootdelay(value), 0);
    EXPECT_EQ(boot_env()["bootdelay"], text);
  }
}

TEST_F(PartsSettings, AcceptedOptionsChangeNothing) {
  const auto before = boot_env();
  recorder().erases = 0;
  EXPECT_EQ(set_auto_boot(0), 0);
  EXPECT_EQ(set_auto_boot(255), 0);
  EXPECT_EQ(set_auto_dl(1), 0);
  EXPECT_EQ(set_pri_addr(0x100), 0);
  EXPECT_EQ(set_pri_addr(0xFFFFFFFFu), 0);
  EXPECT_EQ(recorder().erases, 0);
  EXPECT_EQ(boot_env(), before);
}

TEST_F(PartsSettings, FailedStoreIsNegative) {
  const auto before = boot_env();
  recorder().fail_erase = testsupport::kEnvDevices;
  capture_stderr([] {
    EXPECT_LT(set_sn("X"), 0);
    EXPECT_LT(set_bootdelay(3), 0);
    EXPECT_LT(set_wifigw("1.2.3.4"), 0);
  });
  recorder().fail_erase.clear();
  EXPECT_EQ(boot_env(), before);
  EXPECT_LT(set_sn(nullptr), 0);
}

}  // namespace
