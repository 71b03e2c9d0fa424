/*
 * Checks the packed 32-bit forms of versions and dates in both directions, and the bounded text
 * helpers. Good text has to give the exact packed value, and malformed text has to give -1.
 */
#include "common/packed.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace {

TEST(Packed, VersionAndDateForms) {
  char text[32];
  // One byte per part, highest first: 0x2D is 45, 0x03 is 3, 0x05 is 5 and 0x2F is 47.
  format_version(text, sizeof(text), 0x2D03052Fu);
  EXPECT_STREQ(text, "45.3.5.47");
  // A date has the year in the upper 16 bits: 0x07E7 is 2023, then 0x05 and 0x0A give 5/10.
  format_date(text, sizeof(text), 0x07E7050Au);
  EXPECT_STREQ(text, "2023/5/10");
  EXPECT_EQ(make_version(45, 3, 5, 47), 0x2D03052Fu);
  EXPECT_EQ(make_date(2023, 5, 10), 0x07E7050Au);
}

TEST(Packed, ParsesAndRefuses) {
  uint32_t v = 0;
  EXPECT_EQ(parse_version("1.2.3.4", &v), 0);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(parse_version("255.0.0.255", &v), 0);
  EXPECT_EQ(v, 0xFF0000FFu);
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "a.b.c.d", "1..2.3", "1.2.3.4 ", "-1.2.3.4"})
    EXPECT_EQ(parse_version(bad, &v), -1) << bad;
  uint32_t d = 0;
  EXPECT_EQ(parse_date("2021/4/22", &d), 0);
  EXPECT_EQ(d, 0x07E50416u);
  for (const char* bad : {"", "2021/13/1", "2021/0/1", "2021/1/32", "2021-1-1", "2021/1"})
    EXPECT_EQ(parse_date(bad, &d), -1) << bad;
}

TEST(Text, BoundedCopies) {
  char small[4];
  // The result is the full source length, 6, although only three bytes and the terminator fit.
  EXPECT_EQ(copy_text(small, sizeof(small), "abcdef"), 6u);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(copy_text(small, sizeof(small), "ab"), 2u);
  EXPECT_STREQ(small, "ab");
  const char field[4] = {'w', 'x', 'y', 'z'};  // no terminator
  char out[5];
  copy_field(out, field, sizeof(field));
  EXPECT_STREQ(out, "wxyz");
  EXPECT_EQ(field_length("ab\0cd", 5), 2u);
}

}  // namespace
