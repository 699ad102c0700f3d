/*
 * Runs FindNextSetBit over a table of masks and ranges, printing the mask and range of a failing
 * case.
 */
#include "nodebase/bit_search.h"

#include <gtest/gtest.h>

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::FindNextSetBit;

TEST(FindNextSetBit, FirstSetBitInRange) {
  struct Case {
    std::uint64_t mask;
    std::int32_t first, end, want;
  };
  // `end` is exclusive, so 3 to 3 is empty; -4 starts at bit 0, and 99 stops after bit 63.
  const Case cases[] = {
      {0b1000, 0, 32, 3},   {0b1000, 4, 32, -1}, {0, 0, 32, -1},       {0b1000, 3, 3, -1},
      {0b1000, 5, 2, -1},   {0b1001, -4, 2, 0},  {1ull << 31, 0, 32, 31}, {1ull << 40, 0, 99, 40},
      {0b0110, 2, 32, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindNextSetBit(c.mask, c.first, c.end), c.want) << c.mask << " " << c.first << " " << c.end;
  }
}

}  // namespace
