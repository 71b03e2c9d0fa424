// The floor and the banks' epochs as the environment holds them.
#include "parts/security_floor.h"

#include <string>

#include "env/env.h"
#include "parts/parts_test_board.h"

namespace {

using partstest::BoardTest;

class SecurityFloor : public BoardTest {
 protected:
  void SetUp() override { open_board(); }
};

TEST_F(SecurityFloor, EpochVariablesReadAsTheirDecimalDigits) {
  struct Case {
    const char* value;  // nullptr: not stored
    uint32_t read;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"5", 5},
      {"007", 7},
      {"12abc", 12},
      {"x5", 0},
      {" 5", 0},
      {"-3", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},  // past 32 bits: the highest floor, never a lower one
      {"99999999999999999999999", 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    const EnvChange changes[2] = {{kSecurityFloor, c.value}, {"upfw_epoch2", c.value}};
    ASSERT_EQ(env_change(changes, 2), 0);
    EXPECT_EQ(security_floor(), c.read);
    EXPECT_EQ(bank_epoch(2), c.read);
  }
  ASSERT_EQ(env_set("upfw_epoch1", "8"), 0);
  EXPECT_EQ(bank_epoch(1), 8u);
  EXPECT_EQ(bank_epoch(0), 0u);
  EXPECT_EQ(bank_epoch(3), 0u);
  EXPECT_EQ(bank_epoch_variable(3), nullptr);
  char text[kEpochTextSize];
  format_epoch(4294967295u, text);
  EXPECT_EQ(std::string(text), "4294967295");
}

}  // namespace
