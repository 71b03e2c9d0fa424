// The geometry of the copies: the board's unless another is chosen, and a
// chosen one is what the device table, the load and the set use.
#include "env/env_geometry.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/le.h"
#include "env/env.h"
#include "env/env_store.h"
#include "tests/support/memory_platform.h"
#include "tests/support/scoped_platform.h"

namespace {

// An in-memory board installed for the test; the environment is released
// and the board's geometry put back when the test ends.
class GeometryTest : public testing::Test {
 protected:
  void TearDown() override {
    env_release();
    ASSERT_EQ(env_set_geometry(kBoardEnvGeometry), 0);
  }

  testsupport::MemoryPlatform board;

 private:
  testsupport::ScopedPlatform installed_{&board};
};

// A copy of `size` bytes holding `entries`, valid, with `flag`.
std::vector<unsigned char> small_copy(uint32_t size, const std::vector<std::string>& entries,
                                      uint8_t flag) {
  std::vector<unsigned char> copy(size, 0);
  size_t at = 5;
  for (const std::string& e : entries) {
    memcpy(copy.data() + at, e.data(), e.size());
    at += e.size() + 1;
  }
  store_le32(copy.data(), crc32(0, copy.data() + 5, size - 5));
  copy[4] = flag;
  return copy;
}

TEST_F(GeometryTest, TheBoardsGeometryUnlessAnotherIsChosen) {
  EXPECT_EQ(env_geometry().env_size, kEnvSize);
  EXPECT_EQ(env_geometry().erase_size, kEnvEraseSize);
  board.add_device("/dev/mtd1", 4);
  board.add_device("/dev/mtd2", 4);
  ASSERT_EQ(env_configure(), 0);
  for (const EnvDevice& d : env_store().devices) {
    EXPECT_EQ(d.env_size, 0x40000u);
    EXPECT_EQ(d.erase_size, 0x80000u);
  }

  ASSERT_EQ(env_set_geometry({4096, 8192}), 0);
  ASSERT_EQ(env_configure(), 0);
  for (const EnvDevice& d : env_store().devices) {
    EXPECT_EQ(d.env_size, 4096u);
    EXPECT_EQ(d.erase_size, 8192u);
    EXPECT_EQ(d.sector_count, 1u);
  }
  EXPECT_EQ(env_data_size(), 4091u);
}

TEST_F(GeometryTest, LoadAndSetMoveCopiesOfTheChosenSize) {
  constexpr uint32_t kCopy = 2048;
  constexpr uint32_t kUnit = 4096;  // two blocks of 2 KiB: the copy fills half of it
  ASSERT_EQ(env_set_geometry({kCopy, kUnit}), 0);
  for (const char* path : {"/dev/mtd1", "/dev/mtd2"}) {
    testsupport::MemoryDevice& d = board.add_device(path, 2, 512, 16, 2048);
    d.data.assign(d.info.size, 0xFF);
  }
  const std::vector<unsigned char> first = small_copy(kCopy, {"which=1"}, 5);
  const std::vector<unsigned char> second = small_copy(kCopy, {"which=2"}, 4);
  memcpy(board.devices["/dev/mtd1"].data.data(), first.data(), kCopy);
  memcpy(board.devices["/dev/mtd2"].data.data(), second.data(), kCopy);
  board.devices["/dev/mtd2"].data[kUnit - 1] = 0x3C;  // past the copy, kept by a write

  ASSERT_EQ(env_load(), 0);
  ASSERT_STREQ(env_get("which"), "1");
  const int reads_before = board.devices["/dev/mtd1"].reads;
  ASSERT_EQ(env_set("which", "3"), 0);
  env_release();

  for (const char* path : {"/dev/mtd1", "/dev/mtd2"}) {
    SCOPED_TRACE(path);
    const testsupport::MemoryDevice& d = board.devices[path];
    EXPECT_EQ(load_le32(d.data.data()), crc32(0, d.data.data() + 5, kCopy - 5));
    EXPECT_STREQ(reinterpret_cast<const char*>(d.data.data() + 5), "which=3");
    // The copy fills the device's first 2 KiB block: only that block was
    // erased and written, once; the rest of the unit was left alone.
    EXPECT_EQ(d.erases, 1);
    EXPECT_EQ(d.writes, static_cast<int>(kCopy / 512));
  }
  EXPECT_EQ(board.devices["/dev/mtd2"].data[kUnit - 1], 0x3C);
  // A copy of whole blocks is written without reading what it replaces.
  EXPECT_EQ(board.devices["/dev/mtd1"].reads, reads_before);
  ASSERT_EQ(env_load(), 0);
  EXPECT_STREQ(env_get("which"), "3");
}

TEST_F(GeometryTest, ACopyInPartOfADeviceBlockKeepsTheRestOfTheBlock) {
  // Device blocks of 4 KiB, as large as the range: the 2 KiB copy shares its
  // block with bytes that every write reads first and puts back.
  constexpr uint32_t kCopy = 2048;
  constexpr uint32_t kUnit = 4096;
  ASSERT_EQ(env_set_geometry({kCopy, kUnit}), 0);
  for (const char* path : {"/dev/mtd1", "/dev/mtd2"}) {
    testsupport::MemoryDevice& d = board.add_device(path, 2, 512, 16, kUnit);
    d.data.assign(d.info.size, 0xFF);
    const std::vector<unsigned char> copy = small_copy(kCopy, {"which=1"}, 1);
    memcpy(d.data.data(), copy.data(), kCopy);
    for (uint32_t i = kCopy; i < kUnit; ++i) d.data[i] = static_cast<unsigned char>(i * 7);
  }
  const std::vector<unsigned char> rest(board.devices["/dev/mtd1"].data.begin() + kCopy,
                                        board.devices["/dev/mtd1"].data.begin() + kUnit);
  ASSERT_EQ(env_load(), 0);
  ASSERT_EQ(env_set("which", "2"), 0);
  for (const char* path : {"/dev/mtd1", "/dev/mtd2"}) {
    SCOPED_TRACE(path);
    const testsupport::MemoryDevice& d = board.devices[path];
    EXPECT_STREQ(reinterpret_cast<const char*>(d.data.data() + 5), "which=2");
    EXPECT_EQ(std::vector<unsigned char>(d.data.begin() + kCopy, d.data.begin() + kUnit), rest);
    EXPECT_EQ(d.erases, 1);
  }
}

TEST_F(GeometryTest, RefusesWhatTheStoreCannotHold) {
  struct Case {
    const char* why;
    EnvGeometry geometry;
  };
  const Case cases[] = {
      {"the default environment does not fit", {184, 1024}},
      {"no erase unit", {4096, 0}},
      {"an erase unit that is not a power of two", {4096, 12288}},
      {"a copy larger than its erase unit", {8192, 4096}},
  };
  ASSERT_EQ(env_set_geometry({185, 256}), 0);  // the smallest copy that takes the default
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    errno = 0;
    EXPECT_EQ(env_set_geometry(c.geometry), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(env_geometry().env_size, 185u);
    EXPECT_EQ(env_geometry().erase_size, 256u);
  }
}

TEST_F(GeometryTest, StaysWhileTheEnvironmentIsLoaded) {
  board.add_device("/dev/mtd1", 4);
  board.add_device("/dev/mtd2", 4);
  ASSERT_EQ(env_load(), 0);  // neither copy valid: the default environment
  errno = 0;
  EXPECT_EQ(env_set_geometry({4096, 8192}), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(env_geometry().env_size, kEnvSize);
  EXPECT_EQ(env_data_size(), kEnvSize - 5);
}

}  // namespace
