// The variable operations: matching names, get, set and print-all, the
// overflow bound and a data area that is not terminated.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/env.h"
#include "env/env_store.h"
#include "env/env_test_board.h"

namespace {

using envtest::Board;
using envtest::make_copy;

TEST(EnvMatch, ComparesTheWholeNameUpToTheEqualsSign) {
  struct Case {
    const char* name;
    const char* entry;
    const char* value;  // nullptr: no match
  } cases[] = {
      {"bootdelay", "bootdelay=5", "5"},
      {"bootdelay=7", "bootdelay=5", "5"},  // only up to the name's first '='
      {"bootdelay=", "bootdelay=5", "5"},
      {"bootcmd", "bootdelay=5", nullptr},
      {"bootcmd", "bootcmdx=1", nullptr},  // entry name merely begins like it
      {"bootcmdx", "bootcmd=1", nullptr},  // entry name shorter
      {"boot", "bootdelay=5", nullptr},
      {"bootdelay", "bootdelay", nullptr},  // entry without '='
      {"bootdelay", "bootdelay5", nullptr},
      {"Bootdelay", "bootdelay=5", nullptr},  // case-sensitive
      {"sn", "sn=", ""},
      {"a", "a==b", "=b"},
      {"", "=x", "x"},
      {"", "a=x", nullptr},
      {"x", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.entry);
    const char* value = env_match(c.name, c.entry);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
      EXPECT_EQ(value, c.entry + strlen(c.entry) - strlen(c.value));  // points into the entry
    }
  }
  EXPECT_EQ(env_match(nullptr, "a=1"), nullptr);
  EXPECT_EQ(env_match("a", nullptr), nullptr);
}

// A board whose current copy (mtd1) holds `entries`, loaded.
void load_entries(Board& board, const std::vector<std::string>& entries) {
  board.write_copy("/dev/mtd1", make_copy(entries, 5));
  board.write_copy("/dev/mtd2", make_copy({"stale=1"}, 4));
  board.open();
  ASSERT_EQ(env_load(), 0);
  ASSERT_EQ(env_store().current_device, 0);
}

TEST(EnvSet, MovesTheVariableToTheEndAndKeepsTheOthersInOrder) {
  Board board;
  load_entries(board, {"a=1", "bootdelay=5", "c=3", "d=4"});
  struct Step {
    const char* name;
    const char* value;
    const char* list;
  } steps[] = {
      {"bootdelay", "3", "a=1\nc=3\nd=4\nbootdelay=3\n"},
      {"bootdelay", "3", "a=1\nc=3\nd=4\nbootdelay=3\n"},  // last entry, same value
      {"a", "1", "c=3\nd=4\nbootdelay=3\na=1\n"},          // unchanged value still moves
      {"new", "x y", "c=3\nd=4\nbootdelay=3\na=1\nnew=x y\n"},
      {"d", "", "c=3\nbootdelay=3\na=1\nnew=x y\nd=\n"},       // empty value
      {"c=9", "7", "bootdelay=3\na=1\nnew=x y\nd=\nc=9=7\n"},  // names are not checked
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + "=" + s.value);
    ASSERT_EQ(env_set(s.name, s.value), 0);
    EXPECT_EQ(envtest::printed(), s.list);
    std::string copy = board.read_copy("/dev/mtd1");
    EXPECT_TRUE(envtest::crc_ok(copy));
    // The list ends with an empty string right after the last entry.
    std::string list = s.list;
    for (char& ch : list) {
      if (ch == '\n') ch = '\0';
    }
    EXPECT_EQ(copy.substr(5, list.size() + 1), list + '\0');
  }
  ASSERT_NE(env_get("d"), nullptr);
  EXPECT_STREQ(env_get("d"), "");
  EXPECT_STREQ(env_get("c"), "9=7");
}

TEST(EnvSet, DeletingTheLastEntryOfAListThatHadOnlyIt) {
  Board board;
  load_entries(board, {"only=1"});
  ASSERT_EQ(env_set("only", "2"), 0);
  EXPECT_EQ(envtest::printed(), "only=2\n");
  load_entries(board, {});
  EXPECT_EQ(envtest::printed(), "");
  EXPECT_EQ(env_get("x"), nullptr);
  ASSERT_EQ(env_set("x", "1"), 0);
  EXPECT_EQ(envtest::printed(), "x=1\n");
}

TEST(EnvSet, BytesAfterTheListEndAreKeptAndCovered) {
  Board board;
  std::string copy = make_copy({"a=1", "b=2"}, 5);
  const size_t junk_at = 5 + 9 + 100;
  memcpy(&copy[junk_at], "JUNK", 4);  // leftovers after the end of the list
  uint32_t crc = envtest::zlib_crc(copy.data() + 5, envtest::kData);
  for (int i = 0; i < 4; ++i) copy[i] = static_cast<char>(crc >> (8 * i));
  board.write_copy("/dev/mtd1", copy);
  board.write_copy("/dev/mtd2", make_copy({}, 1));
  board.open();
  ASSERT_EQ(env_load(), 0);
  ASSERT_EQ(env_store().current_device, 0);
  ASSERT_EQ(env_set("a", "1"), 0);
  std::string stored = board.read_copy("/dev/mtd2");
  EXPECT_TRUE(envtest::crc_ok(stored));
  EXPECT_EQ(stored.substr(junk_at, 4), "JUNK");
}

// The bytes left for a new entry: from the end of the list to the end of the
// data area.
size_t bytes_left() {
  const char* data = env_store().data;
  size_t at = 0;
  while (data[at] != '\0') at += strlen(data + at) + 1;
  return env_data_size() - at;
}

TEST(EnvSet, ExactFitIsAcceptedAndOneByteMoreOverflows) {
  Board board;
  load_entries(board, {"keep=1", "big=old", "tail=2"});
  // "big=old" is deleted before the test, so its 8 bytes count as free.
  const size_t left = bytes_left() + strlen("big=old") + 1;
  const std::string fits(left - strlen("big") - 3, 'v');
  const std::string too_long = fits + "v";

  std::string before1 = board.read_copy("/dev/mtd1");
  std::string before2 = board.read_copy("/dev/mtd2");
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("big", too_long.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: environment overflow, \"big\" deleted\n");
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_EQ(board.read_copy("/dev/mtd1"), before1);
  EXPECT_EQ(board.read_copy("/dev/mtd2"), before2);
  // The refused set changes nothing in memory either, so a later set cannot
  // store the environment without the old definition.
  ASSERT_NE(env_get("big"), nullptr);
  EXPECT_STREQ(env_get("big"), "old");
  EXPECT_EQ(envtest::printed(), "keep=1\nbig=old\ntail=2\n");

  ASSERT_EQ(env_set("big", fits.c_str()), 0);
  EXPECT_EQ(bytes_left(), 1u);  // only the NUL that ends the list
  EXPECT_EQ(env_get("big"), std::string(fits));
  for (const char* device : {"/dev/mtd1", "/dev/mtd2"}) {
    std::string copy = board.read_copy(device);
    EXPECT_TRUE(envtest::crc_ok(copy)) << device;
    EXPECT_EQ(envtest::entries_of(copy),
              (std::vector<std::string>{"keep=1", "tail=2", "big=" + fits}));
    EXPECT_EQ(copy.back(), '\0');
    EXPECT_EQ(copy[copy.size() - 2], '\0');
  }
  // Full: a new one-character variable no longer fits.
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("z", ""), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: environment overflow, \"z\" deleted\n");
}

TEST(EnvSet, DataAreaWithoutAnyNul) {
  Board board;
  std::string copy(kEnvSize, 'A');
  uint32_t crc = envtest::zlib_crc(copy.data() + 5, envtest::kData);
  for (int i = 0; i < 4; ++i) copy[i] = static_cast<char>(crc >> (8 * i));
  copy[4] = 1;
  board.write_copy("/dev/mtd1", copy);
  board.write_copy("/dev/mtd2", copy);
  board.open();
  ASSERT_EQ(env_load(), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(env_get("A"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "## Error: environment not terminated\n");

  errno = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set("A", "1"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "## Error: environment not terminated\n");
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_EQ(memcmp(env_store().data, copy.data() + 5, envtest::kData), 0);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(hs_printenv(), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "## Error: environment not terminated\n");
}

TEST(EnvSet, UnterminatedEntryAfterGoodOnes) {
  Board board;
  std::string copy(kEnvSize, 'B');
  memcpy(&copy[5], "a=1\0b=2\0", 8);
  uint32_t crc = envtest::zlib_crc(copy.data() + 5, envtest::kData);
  for (int i = 0; i < 4; ++i) copy[i] = static_cast<char>(crc >> (8 * i));
  copy[4] = 1;
  board.write_copy("/dev/mtd1", copy);
  board.write_copy("/dev/mtd2", copy);
  board.open();
  ASSERT_EQ(env_load(), 0);
  // A get that finds its variable first succeeds; the others report the fault.
  EXPECT_STREQ(env_get("a"), "1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_get("c"), nullptr);
  EXPECT_EQ(env_set("a", "2"), -1);  // the whole list must be sound before a change
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "## Error: environment not terminated\n## Error: environment not terminated\n");
  EXPECT_STREQ(env_get("a"), "1");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs_printenv(), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a=1\nb=2\n");  // printed before the fault
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(board.faults().erases, 0);
}

TEST(EnvSet, ValueTakenFromTheEnvironmentItself) {
  Board board;
  load_entries(board, {"a=first", "b=second", "c=third"});
  // The value points into the data area that the set rearranges.
  ASSERT_EQ(env_set("b", env_get("a")), 0);
  ASSERT_EQ(env_set("a", env_get("c")), 0);
  EXPECT_EQ(envtest::printed(), "c=third\nb=first\na=third\n");
}

TEST(EnvSetMany, OneWriteForAllAndNothingOnAFailure) {
  Board board;
  load_entries(board, {"bootargs=old args", "bootcmd=old cmd", "x=1"});
  const char* names[2] = {"bootargs", "bootcmd"};
  const char* values[2] = {"new args", "new cmd"};
  board.faults().erases = 0;
  ASSERT_EQ(env_set_many(names, values, 2), 0);
  EXPECT_EQ(board.faults().erases, 2);  // one copy to each device
  EXPECT_EQ(envtest::printed(), "x=1\nbootargs=new args\nbootcmd=new cmd\n");
  for (const char* device : {"/dev/mtd1", "/dev/mtd2"}) {
    std::string copy = board.read_copy(device);
    EXPECT_TRUE(envtest::crc_ok(copy));
    EXPECT_EQ(envtest::entries_of(copy),
              (std::vector<std::string>{"x=1", "bootargs=new args", "bootcmd=new cmd"}));
  }

  // The second variable does not fit: neither reaches memory or flash.
  std::string before1 = board.read_copy("/dev/mtd1");
  std::string before2 = board.read_copy("/dev/mtd2");
  const std::string huge(kEnvSize, 'h');
  const char* values2[2] = {"newer args", huge.c_str()};
  board.faults().erases = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_set_many(names, values2, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: environment overflow, \"bootcmd\" deleted\n");
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_EQ(envtest::printed(), "x=1\nbootargs=new args\nbootcmd=new cmd\n");
  EXPECT_EQ(board.read_copy("/dev/mtd1"), before1);
  EXPECT_EQ(board.read_copy("/dev/mtd2"), before2);

  // The same variable twice: the last value wins, one entry.
  const char* same[2] = {"x", "x"};
  const char* vals[2] = {"2", "3"};
  ASSERT_EQ(env_set_many(same, vals, 2), 0);
  EXPECT_EQ(envtest::printed(), "bootargs=new args\nbootcmd=new cmd\nx=3\n");

  board.faults().erases = 0;
  EXPECT_EQ(env_set_many(names, values, 0), 0);
  EXPECT_EQ(board.faults().erases, 0);
  EXPECT_EQ(env_set_many(names, values, -1), -1);
  const char* with_null[2] = {"a", nullptr};
  EXPECT_EQ(env_set_many(names, with_null, 2), -1);
  EXPECT_EQ(env_set(nullptr, "1"), -1);
  EXPECT_EQ(board.faults().erases, 0);
}

}  // namespace
