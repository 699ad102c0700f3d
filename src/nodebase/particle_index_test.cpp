/*
 * Checks the decoding of signed ids row by row, at both ends of the 32-bit range and at the two
 * ids that are refused.
 */
#include "nodebase/particle_index.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::DecodeParticleIndex;

TEST(DecodeParticleIndex, SignedIdsToPolygonAndHalf) {
  struct Case {
    std::int32_t id;
    bool valid;
    std::int32_t index;
    bool first;
  };
  const Case cases[] = {
      {1, true, 0, true},
      {5, true, 4, true},
      {-5, true, 4, false},
      {-1, true, 0, false},
      {std::numeric_limits<std::int32_t>::max(), true, std::numeric_limits<std::int32_t>::max() - 1, true},
      {std::numeric_limits<std::int32_t>::min() + 1, true, std::numeric_limits<std::int32_t>::max() - 1, false},
      {0, false, -1, false},
      {std::numeric_limits<std::int32_t>::min(), false, -1, false},
  };
  for (const Case& c : cases) {
    // Both start values differ from the refused result of -1 and false, so those rows also prove
    // that the outputs are written on failure.
    std::int32_t index = 99;
    bool first = true;
    EXPECT_EQ(DecodeParticleIndex(c.id, index, first), c.valid) << c.id;
    EXPECT_EQ(index, c.index) << c.id;
    EXPECT_EQ(first, c.first) << c.id;
  }
}

}  // namespace
