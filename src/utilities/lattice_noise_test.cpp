/*
 * Checks the filter, spline and contrast at hand-computed points, then cell wrapping, the rebuild
 * rule of the gradient table and the range of the noise kinds. The tables outlive a single test,
 * so builds are counted relative to an earlier reading. The rebuild test leaves mode 1 behind, and
 * the calls with mode 0 build the table again.
 */
#include "utilities/lattice_noise.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(LatticeNoise, FilterSplineAndContrast) {
  EXPECT_EQ(CatmullRomFilter(0.0f), 1.0f);
  EXPECT_EQ(CatmullRomFilter(4.0f), 0.0f);
  EXPECT_EQ(CatmullRomFilter(9.0f), 0.0f);
  EXPECT_NEAR(CatmullRomFilter(1.0f), 0.0f, 1e-6f) << "the filter crosses zero at distance 1";
  const float three[3] = {1, 2, 3};
  EXPECT_EQ(CatmullRomSpline(0.5f, 3, three), 0.0f);
  const float four[4] = {0, 1, 2, 3};
  EXPECT_FLOAT_EQ(CatmullRomSpline(0.5f, 4, four), 1.5f) << "a straight run stays straight";
  // x is clamped to 1, where the curve ends at the third knot; the fourth only shapes it.
  EXPECT_FLOAT_EQ(CatmullRomSpline(2.0f, 4, four), 2.0f) << "clamped to the last knot";

  // Covers contrast off (0 and 1), the smooth step (0.25), the hard step (0.5, with v = 0.5 on the
  // upper side) and the linear ramp (0.75).
  const struct {
    float v, c, out;
  } contrast[] = {{0.3f, 0.0f, 0.3f},  {0.3f, 1.0f, 0.3f},  {0.2f, 0.25f, 0.0f},
                  {0.75f, 0.25f, 1.0f}, {0.5f, 0.25f, 0.5f}, {0.4f, 0.5f, 0.0f},
                  {0.5f, 0.5f, 1.0f},  {0.5f, 0.75f, 0.5f}, {0.1f, 0.75f, 0.0f}};
  for (const auto& c : contrast) EXPECT_FLOAT_EQ(NoiseContrast(c.v, c.c), c.out) << c.v << " " << c.c;
}

TEST(LatticeNoise, NegativeCoordinatesUseTheFloorCell) {
  int cell = 0;
  float fraction = 0;
  NoiseCell(-0.5f, cell, fraction);
  EXPECT_EQ(cell, -1);
  EXPECT_EQ(fraction, 0.5f);
  EXPECT_EQ(ValueLattice(-1, 0, 0), ValueLattice(255, 0, 0)) << "cells wrap by their low 8 bits";
}

TEST(LatticeNoise, TheGradientTableIsRebuiltOnlyForAnotherMode) {
  const float first = GradientNoise(0.3f, 1.7f, -2.2f, 1.0f, 0, 0.0f);
  const int builds = GradientTableBuilds();
  EXPECT_EQ(GradientNoise(0.3f, 1.7f, -2.2f, 5.0f, 0, 0.0f), first) << "a new scale, the same table";
  EXPECT_EQ(GradientTableBuilds(), builds);
  GradientNoise(0.3f, 1.7f, -2.2f, 5.0f, 1, 0.0f);
  EXPECT_EQ(GradientTableBuilds(), builds + 1);
  // Whole coordinates have zero fractions, so only the cell's own corner counts, and its offset is
  // zero.
  EXPECT_EQ(GradientNoise(2.0f, 3.0f, 4.0f, 1.0f, 1, 0.0f), 0.0f) << "zero on the lattice";
}

TEST(LatticeNoise, EveryKindIsFiniteBoundedAndRepeatable) {
  for (int i = 0; i < 200; ++i) {
    // x runs from -17 to about 17.4, so negative cells are included.
    const Vector p(i * 0.173 - 17.0, i * 0.311 - 30.0, i * 0.057);
    const float values[] = {NoiseAt(p, 0.0f, 1.0f, 0, FALSE), NoiseAt(p, 0.0f, 1.0f, 0, TRUE),
                            SparseConvolutionNoiseAt(p, FALSE, 0.0f), ValueNoiseAt(p, FALSE, 0.0f, FALSE),
                            ValueNoiseAt(p, TRUE, 0.0f, TRUE)};
    for (float v : values) {
      ASSERT_TRUE(std::isfinite(v)) << i;
      EXPECT_LT(std::fabs(v), 4.0f) << i;
    }
    EXPECT_GE(values[4], 0.0f) << "absolute";
    EXPECT_EQ(values[2], SparseConvolutionNoiseAt(p, FALSE, 0.0f));
  }
}

}  // namespace
