/*
 * Checks the two steps from a product code to an AI type: get_ai_type decodes a code as it stands,
 * and fix_ai_chipinfo first corrects its pair and may store it. Decoding needs only the code,
 * while the correction tests open a board, because the result depends on library files and goes
 * into the chipinfo variable. The correction cases share one board, so each sets up its own state
 * and removes its libraries.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "env/env.h"
#include "gate/gate.h"
#include "gate/gate_test_board.h"

namespace {

using gatetest::code_with;

std::string code_of(char c19, const char* pair) {
  return code_with({{19, c19}, {26, pair[0]}, {27, pair[1]}});
}

struct TypeCase {
  char c19;
  const char* pair;
  int type;
};

// Position 19 matters only for the pair "00": '4' has value 4, with bit 2 set, and gives type 4,
// while '3' has it clear and gives none. The other pairs decode alike for any character there.
TEST(GetAiType, DecodesPositions19_26And27) {
  const TypeCase cases[] = {
      {'4', "00", 4},
      {'5', "00", 4},
      {'0', "00", kAiTypeNone},
      {'3', "00", kAiTypeNone},
      {'0', "10", 0},
      {'0', "1A", 3},
      {'0', "1B", 2},
      {'0', "1C", 1},
      {'0', "1D", 7},
      {'0', "2A", 6},
      {'4', "20", kAiTypeNone},
      {'4', "1E", kAiTypeNone},
      {'4', "2B", kAiTypeNone},
      {'4', "0A", kAiTypeNone},
      {'9', "10", 0},
      // Letters count from 10 ('A') and 36 ('a'): bit 2 of 12, 13, 14 is set,
      // of 16 and 17 clear; 'a' is 36 and 'e' 40.
      {'C', "00", 4},
      {'D', "00", 4},
      {'E', "00", 4},
      {'G', "00", kAiTypeNone},
      {'H', "00", kAiTypeNone},
      {'a', "00", 4},
      {'e', "00", kAiTypeNone},
      {'\0', "00", kAiTypeNone},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "c19 '" << c.c19 << "' pair " << c.pair);
    EXPECT_EQ(get_ai_type(code_of(c.c19, c.pair).c_str()), c.type);
  }
  EXPECT_EQ(get_ai_type(default_product_code), kAiTypeNone);
  // Codes live in zero-filled buffers: an empty one names no type.
  char empty[kProductCodeLength + 1] = {};
  EXPECT_EQ(get_ai_type(empty), kAiTypeNone);
}

// With the flag set and the pair "00", the first three are tried in this order and the first one
// found decides. The last counts only with the flag clear, where it replaces any pair by "2A".
constexpr const char* kVinlpr = "/opt/app/libs/libvinlpr.so";
constexpr const char* kLprsdk = "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651";
constexpr const char* kFocus = "/opt/app/libs/libfocus_reclp_lib.so";
constexpr const char* kMegface = "/opt/app/libs/libmegface.so";

// `stored` is not the same as "pair changed": with the flag clear the code is stored even when no
// library alters it. `type` is decoded from the corrected code.
struct FixCase {
  char c19;
  const char* pair;
  std::vector<const char*> libs;
  const char* fixed_pair;
  bool stored;
  int type;
};

class FixAiChipinfoTest : public gatetest::BoardTest {};

TEST_F(FixAiChipinfoTest, CorrectsThePairByTheLibrariesAndStoresTheCode) {
  // A fatal failure inside a helper only returns from the helper; the macro makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(open_board(sim::BoardOptions{}));
  // The correction subtracts '0' even from letters, unlike the decoder. 'G' gives 23 here, bit 2
  // set, but decodes as 16, bit 2 clear; 'a' gives 49, clear, but decodes as 36, set.
  const FixCase cases[] = {
      {'4', "20", {}, "1C", true, 1},
      {'4', "30", {}, "1B", true, 2},
      {'4', "00", {kVinlpr}, "1C", true, 1},
      {'4', "00", {kLprsdk}, "1B", true, 2},
      {'4', "00", {kFocus}, "10", true, 0},
      {'4', "00", {kFocus, kLprsdk, kVinlpr}, "1C", true, 1},
      {'4', "00", {kFocus, kLprsdk}, "1B", true, 2},
      {'4', "00", {}, "00", false, 4},
      {'4', "00", {kMegface}, "00", false, 4},
      {'4', "1A", {kVinlpr}, "1A", false, 3},
      {'0', "00", {kMegface}, "2A", true, 6},
      {'0', "00", {}, "00", true, kAiTypeNone},
      {'0', "1C", {kMegface, kVinlpr}, "2A", true, 6},
      {'0', "1D", {kVinlpr}, "1D", true, 7},
      {'0', "20", {}, "20", true, kAiTypeNone},
      // A letter: 'C' has bit 2 clear for the correction but decodes as 12.
      {'C', "00", {}, "00", true, 4},
      {'C', "00", {kMegface}, "2A", true, 6},
      {'G', "00", {}, "00", false, kAiTypeNone},
      {'G', "00", {kVinlpr}, "1C", true, 1},
      {'a', "00", {kVinlpr}, "00", true, 4},
  };
  for (const FixCase& c : cases) {
    std::string original = code_of(c.c19, c.pair);
    SCOPED_TRACE(testing::Message() << original << " libs " << c.libs.size());
    for (const char* lib : c.libs) put_file(lib, "");
    // A value that matches no case's code makes a store visible, since a code equal to the stored
    // one is not written again.
    ASSERT_EQ(env_set("chipinfo", "before"), 0);
    // Counted after the line above, so that its own write is not charged to the correction.
    int writes = env_writes();

    char code[64] = {};
    // copy() adds no NUL; the zero-filled buffer and the byte held back supply it.
    original.copy(code, sizeof(code) - 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fix_ai_chipinfo(code), 0);
    std::string out = testing::internal::GetCapturedStdout();

    std::string expected = code_of(c.c19, c.fixed_pair);
    EXPECT_STREQ(code, expected.c_str());
    EXPECT_EQ(get_ai_type(code), c.type);
    if (c.stored) {
      EXPECT_STREQ(env_get("chipinfo"), expected.c_str());
      EXPECT_EQ(out, "====update=chipinfo=" + expected + "======\n");
    } else {
      EXPECT_STREQ(env_get("chipinfo"), "before");
      EXPECT_EQ(env_writes(), writes);
      EXPECT_EQ(out, "");
    }
    // A library left behind would steer the next case: with libmegface.so present, any code with
    // the flag clear becomes "2A".
    for (const char* lib : c.libs) remove_file(lib);
  }
}

TEST_F(FixAiChipinfoTest, DefaultCodeWithoutLibrariesIsStoredAndHasNoType) {
  ASSERT_NO_FATAL_FAILURE(open_board(sim::BoardOptions{}));
  char code[64] = {};
  strcpy(code, default_product_code);
  EXPECT_EQ(fix_ai_chipinfo(code), 0);
  EXPECT_STREQ(code, default_product_code);
  EXPECT_EQ(get_ai_type(code), kAiTypeNone);
  // Reloading first shows that the code reached the stored environment and not just the loaded
  // one.
  reload_environment();
  EXPECT_STREQ(env_get("chipinfo"), default_product_code);
}

}  // namespace
