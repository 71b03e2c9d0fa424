/*
 * Checks the version, date and sensor-name comparisons against tables of literal inputs and
 * expected answers. The packed inputs come from make_version and make_date, so the tests also rely
 * on the field order of those helpers. No board is opened, because the functions work on their
 * arguments alone.
 */
#include <gtest/gtest.h>

#include "common/packed.h"
#include "gate/gate.h"

namespace {

// `lower` and `equal` are the expected answers; both false means the packed version is higher than
// b.d.
struct VersionCase {
  uint32_t version;
  unsigned b;
  unsigned d;
  bool lower;
  bool equal;
};

TEST(VersionCompare, ComparesOnlyFieldsBAndD) {
  // Field b decides first: 6.255 is lower than 7.77 although 255 exceeds 77. Field d counts only
  // when b is equal.
  const VersionCase cases[] = {
      // Field c never takes part; field a neither.
      {make_version(1, 7, 9, 76), 7, 77, true, false},
      {make_version(1, 7, 0, 77), 7, 77, false, true},
      {make_version(9, 7, 5, 77), 7, 77, false, true},
      {make_version(1, 6, 255, 255), 7, 77, true, false},
      {make_version(1, 8, 0, 0), 7, 77, false, false},
      {make_version(1, 7, 0, 78), 7, 77, false, false},
      {make_version(255, 7, 255, 76), 7, 77, true, false},
      {make_version(0, 0, 0, 0), 0, 0, false, true},
      {make_version(0, 0, 0, 0), 0, 1, true, false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.version << " vs " << std::dec << c.b << "." << c.d);
    EXPECT_EQ(version_lower(c.version, c.b, c.d), c.lower);
    EXPECT_EQ(version_equal(c.version, c.b, c.d), c.equal);
  }
}

TEST(DateCompare, ComparesPackedDatesAsUnsignedNumbers) {
  // The comparison is strict, so the limit day itself is not lower.
  EXPECT_TRUE(date_lower(make_date(2022, 5, 22), 2022, 5, 23));
  EXPECT_FALSE(date_lower(make_date(2022, 5, 23), 2022, 5, 23));
  EXPECT_FALSE(date_lower(make_date(2022, 5, 24), 2022, 5, 23));
  // The year sits above month and day, so 2021/12/31 stays below 2022/1/1.
  EXPECT_TRUE(date_lower(make_date(2021, 12, 31), 2022, 1, 1));
  EXPECT_FALSE(date_lower(make_date(2023, 1, 1), 2022, 12, 31));
  // A year with bit 15 set would be negative as a signed number.
  EXPECT_FALSE(date_lower(0x80000101u, 2022, 5, 23));
  EXPECT_TRUE(date_lower(0, 0, 0, 1));
}

struct SensorCase {
  const char* text;
  const char* name;
  bool match;
};

TEST(SensorIs, IgnoresTheLastCharacterOfTheText) {
  // One character less than the text's length is compared. "imx33" matches through "imx3", a lone
  // newline compares nothing and matches every name, and "imx3344\n" fails where the name has
  // already ended.
  const SensorCase cases[] = {
      {"imx334\n", "imx334", true},   {"imx334\n", "sc200ai", false},
      {"\n", "imx334", true},         {"\n", "sc200ai", true},
      {"", "imx334", false},          {"imx334", "imx334", true},
      {"imx33", "imx334", true},      {"imx335\n", "imx334", false},
      {"imx3344\n", "imx334", false}, {"sc200ai\n", "sc200ai", true},
      {"x", "anything", true},
  };
  for (const SensorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" vs " << c.name);
    EXPECT_EQ(sensor_is(c.text, c.name), c.match);
  }
  EXPECT_FALSE(sensor_is(nullptr, "imx334"));
}

}  // namespace
