/*
 * Checks ApplyBlendMode against a table of worked results at full and quarter amount, then checks
 * that amount 0 returns the base.
 */
#include "core/blend_modes.h"

#include <gtest/gtest.h>

namespace QUARN_GLOBAL {
namespace {

TEST(ApplyBlendMode, EveryModeAtFullAmount) {
  // f for (base, blend) = (0.6, 0.3), (0.2, 0.9) and the edge pair of each mode's division.
  struct Case {
    // Rows 18 and -1 expect the blend value itself, as mode 0 does. Mode 5 switches on the base:
    // 0.6 gives 1 - 2 * 0.4 * 0.7 = 0.44, 0.2 gives 2 * 0.2 * 0.9 = 0.36.
    int mode;
    double base, blend, want;
  } cases[] = {
      {0, 0.6, 0.3, 0.3},
      {1, 0.6, 0.3, 0.18},          {1, 1.5, 2.0, 1.0},
      {2, 0.6, 0.3, 0.3},
      {3, 0.6, 0.3, 0.6},
      {4, 0.6, 0.3, 0.72},          {4, 1.5, 0.5, 1.0},
      {5, 0.6, 0.3, 0.44},          {5, 0.2, 0.9, 0.36},
      {6, 0.6, 0.3, 0.36},          {6, 0.2, 0.9, 0.84},
      {7, 0.6, 0.3, 0.504},
      {8, 0.6, 0.3, 0.6 / 0.7},     {8, 0.6, 1.0, 1.0},    {8, 0.6, 0.2, 0.75},
      {9, 0.2, 0.6, 0.75},          {9, 1.0, 0.3, 1.0},
      {10, 0.6, 0.8, 0.5},          {10, 0.6, 0.0, 0.0},   {10, 0.2, 0.5, 0.0},
      {11, 0.6, 0.8, 0.75},         {11, 0.2, 0.4, 0.25},  {11, 1.0, 0.0, 1.0},
      {12, 0.2, 0.9, 0.7},
      {13, 0.6, 0.8, 0.6},          {13, 0.2, 0.3, 0.5},
      {14, 0.6, 0.3, 0.54},         {14, 2.0, 0.0, 1.0},
      {15, 0.6, 0.3, 0.36 / 0.7},   {15, 0.6, 1.0, 1.0},   {15, 0.9, 0.5, 1.0},
      {16, 0.6, 0.3, 0.9},          {16, 0.6, 0.8, 1.0},
      {17, 0.6, 0.8, 0.4},          {17, 0.2, 0.3, 0.0},
      {18, 0.6, 0.3, 0.3},          {-1, 0.6, 0.3, 0.3},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ApplyBlendMode(c.base, c.blend, c.mode, 1.0), c.want, 1e-12)
        << "mode " << c.mode << " (" << c.base << ", " << c.blend << ")";
    // A quarter of the way to f: mode 4 on (0.6, 0.3) has f = 0.72 and must give 0.63.
    EXPECT_NEAR(ApplyBlendMode(c.base, c.blend, c.mode, 0.25), c.base + 0.25 * (c.want - c.base), 1e-12) << c.mode;
  }
}

TEST(ApplyBlendMode, AmountZeroKeepsTheBase) {
  // Runs one past both ends of the mode range.
  for (int mode = -1; mode <= 18; ++mode)
    for (double base : {0.0, 0.35, 1.0}) EXPECT_EQ(ApplyBlendMode(base, 0.7, mode, 0.0), base) << mode;
}

}  // namespace
}  // namespace QUARN_GLOBAL
