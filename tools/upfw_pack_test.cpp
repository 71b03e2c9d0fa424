#include "tools/upfw_pack.h"

#include <gtest/gtest.h>

#include "common/packed.h"

namespace {

TEST(MkupfwDate, ARealDateFrom2000ToOneYearAfterToday) {
  const uint32_t today = make_date(2027, 1, 2);
  const struct {
    unsigned year, month, day;
    bool ok;
  } cases[] = {
      {2000, 1, 1, true},   {1999, 12, 31, false}, {27, 1, 2, false},    {2024, 2, 29, true},
      {2023, 2, 29, false}, {2000, 2, 29, true},   {2100, 2, 29, false}, {2024, 4, 31, false},
      {2024, 12, 31, true}, {2024, 0, 1, false},   {2024, 13, 1, false}, {2024, 1, 0, false},
      {2027, 1, 2, true},   {2028, 1, 2, true},    {2028, 1, 3, false},  {2029, 1, 1, false},
      {2099, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "/" + std::to_string(c.month) + "/" +
                 std::to_string(c.day));
    EXPECT_EQ(mkupfw::date_in_range(make_date(c.year, c.month, c.day), today), c.ok);
  }
  // A year after the 29th of February is the 29th of February's place: the
  // 28th is within it, the 1st of March is not.
  EXPECT_TRUE(mkupfw::date_in_range(make_date(2025, 2, 28), make_date(2024, 2, 29)));
  EXPECT_FALSE(mkupfw::date_in_range(make_date(2025, 3, 1), make_date(2024, 2, 29)));
}

}  // namespace
