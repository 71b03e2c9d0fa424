/*
 * Follows the product code through its sources on a simulated board: the stored "chipinfo" first,
 * then the EEPROM, then the default code. Each test prepares the board's options, opens it and
 * only then sets faults, because opening creates a fresh board. Besides the returned code, the
 * tests count bus opens and environment writes, which shows which source was used and whether
 * anything was stored.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "env/env.h"
#include "gate/gate.h"
#include "gate/gate_test_board.h"

namespace {

using gatetest::BoardTest;

// Exactly kProductCodeLength characters, and different from the default code, so a result reveals
// its source.
constexpr const char* kEepromCode = "QDK61R6352TB807X0250P93311002210";

const char* stored_chipinfo() { return env_get("chipinfo"); }

class ProductCodeTest : public BoardTest {};

TEST_F(ProductCodeTest, StoredChipinfoIsUsedAndCutAt32WithoutTouchingTheEeprom) {
  sim::BoardOptions options;
  // 42 characters, so the last ten must be cut from the result. The EEPROM holds other text, which
  // would show if it were read.
  std::string longer = std::string(kEepromCode) + "EXTRA-TEXT";
  options.chipinfo = longer;
  options.eeprom = "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  ASSERT_NO_FATAL_FAILURE(open_board(options));

  char code[64];
  // The filler proves that get_product_code itself writes the terminator at index 32.
  memset(code, 'x', sizeof(code));
  ASSERT_EQ(get_product_code(code), 0);
  EXPECT_STREQ(code, kEepromCode);
  EXPECT_EQ(fault().i2c_opens, 0);
  // The cut applies to the caller's copy only; the stored variable keeps its full length.
  EXPECT_EQ(env_writes(), 0);
  ASSERT_NE(stored_chipinfo(), nullptr);
  EXPECT_EQ(std::string(stored_chipinfo()), longer);

  // A shorter value leaves the rest of the code zero.
  memset(code, 'x', sizeof(code));
  ASSERT_EQ(env_set("chipinfo", "SHORT"), 0);
  ASSERT_EQ(get_product_code(code), 0);
  EXPECT_STREQ(code, "SHORT");
  // Runs up to and including index 32, the place of the terminator.
  for (int i = 5; i <= kProductCodeLength; i++) EXPECT_EQ(code[i], '\0') << i;
}

TEST_F(ProductCodeTest, EepromCodeIsStoredWhenChipinfoIsAbsent) {
  sim::BoardOptions options;
  options.eeprom = kEepromCode;
  ASSERT_NO_FATAL_FAILURE(open_board(options));
  ASSERT_EQ(stored_chipinfo(), nullptr);

  char code[64] = {};
  ASSERT_EQ(get_product_code(code), 0);
  EXPECT_STREQ(code, kEepromCode);
  EXPECT_EQ(fault().i2c_opens, 1);
  // Loading again from the flash shows that the code was really saved and not just held in memory.
  reload_environment();
  ASSERT_NE(stored_chipinfo(), nullptr);
  EXPECT_STREQ(stored_chipinfo(), kEepromCode);

  // The next call takes the stored code and leaves the EEPROM alone.
  memset(code, 0, sizeof(code));
  ASSERT_EQ(get_product_code(code), 0);
  EXPECT_STREQ(code, kEepromCode);
  EXPECT_EQ(fault().i2c_opens, 1);
}

struct UnreadableCase {
  const char* name;
  bool no_bus;
  bool read_error;
  const char* output;
};

TEST_F(ProductCodeTest, UnreadableEepromGivesTheDefaultCodeAndStoresNothing) {
  // Without a bus both messages appear, because the read is still tried with the invalid
  // descriptor. In both rows it stops at register 0.
  const UnreadableCase cases[] = {
      {"no bus", true, false, "Unable to open i2c bus 2!!!\ndm2016 read addr 0x0 error. \n"},
      {"read error", false, true, "dm2016 read addr 0x0 error. \n"},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardOptions options;
    options.eeprom = kEepromCode;
    options.no_eeprom = c.no_bus;
    ASSERT_NO_FATAL_FAILURE(open_board(options));
    if (c.read_error) fault().fail_read.insert("/dev/i2c-2");

    char code[64] = {};
    testing::internal::CaptureStdout();
    int result = get_product_code(code);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(code, default_product_code);
    EXPECT_EQ(out, c.output);
    // The default code is not stored, so a later call will try the EEPROM again.
    EXPECT_EQ(env_writes(), 0);
    EXPECT_EQ(stored_chipinfo(), nullptr);
  }
}

TEST_F(ProductCodeTest, CodeThatCannotBeKeptLeavesTheBufferAndIsNeverStoredEmpty) {
  sim::BoardOptions options;
  options.eeprom = kEepromCode;
  ASSERT_NO_FATAL_FAILURE(open_board(options));
  // Set after the environment has loaded, so the EEPROM read succeeds and only keeping the code
  // fails.
  fault().fail_write = testsupport::kEnvDevices;

  char code[64] = {};
  // The result is 0 even though no code was delivered; a caller can tell only by the untouched
  // buffer, here still empty.
  ASSERT_EQ(get_product_code(code), 0);
  EXPECT_EQ(code[0], '\0');
  // Confirms that a store was attempted, so the empty buffer comes from the failed write.
  EXPECT_GT(env_writes(), 0);

  // The AI correction would store the empty code; it must not even try.
  int attempts = env_writes();
  testing::internal::CaptureStdout();
  EXPECT_EQ(fix_ai_chipinfo(code), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(env_writes(), attempts);
  EXPECT_EQ(out.find("====update=chipinfo="), std::string::npos);
  EXPECT_EQ(get_ai_type(code), kAiTypeNone);

  // With writes allowed again, the reload shows that the failed attempts left no variable behind.
  fault().fail_write.clear();
  reload_environment();
  EXPECT_EQ(stored_chipinfo(), nullptr);
}

TEST_F(ProductCodeTest, SetChipinfoStoresAndReadsBack) {
  ASSERT_NO_FATAL_FAILURE(open_board(sim::BoardOptions{}));
  EXPECT_EQ(set_chipinfo(nullptr), -1);
  EXPECT_EQ(set_chipinfo(kEepromCode), 0);
  EXPECT_STREQ(stored_chipinfo(), kEepromCode);
  fault().fail_write = testsupport::kEnvDevices;
  EXPECT_EQ(set_chipinfo("OTHER"), -1);
}

TEST_F(ProductCodeTest, Dm2016ReadsOneRegisterPerByte) {
  sim::BoardOptions options;
  options.eeprom = kEepromCode;
  ASSERT_NO_FATAL_FAILURE(open_board(options));
  int fd = dm2016_open();
  ASSERT_GE(fd, 0);
  unsigned char bytes[5] = {};
  EXPECT_EQ(dm2016_read(fd, 0, 4, nullptr), -1);
  // Registers 6 to 9 hold "6352". The fifth byte of the array stays zero and ends the text.
  ASSERT_EQ(dm2016_read(fd, 6, 4, bytes), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes)), std::string(kEepromCode + 6, 4));
  EXPECT_EQ(dm2016_close(fd), 0);
  EXPECT_EQ(get_product_code(nullptr), -1);
}

}  // namespace
