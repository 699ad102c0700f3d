/*
 * Fills small grids with formulas whose value is known at any point, samples them at fractional
 * index coordinates and compares the answer with the formula or a border sample. The direct
 * samplers read sample i at coordinate i, the quadratic one sits half a sample later, and
 * SampleGridAt picks a sampler by mode number. Polynomial fields show exactness, while step and
 * constant fields show that results stay in range. Splatting and the level-set edge fraction are
 * compared with hand-worked numbers.
 */
#include "core/grid_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace QUARN_GLOBAL {
namespace {

template <class T>
void FillWith(Grid<T>& g, const std::function<double(int, int, int)>& f) {
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i) g.At(i, j, k) = static_cast<T>(f(i, j, k));
}

double Linear(int i, int j, int k) { return 1.0 + 2.0 * i - 3.0 * j + 0.5 * k; }

TEST(SampleSmooth, BorderRuleCases) {
  Grid<double> g(VecInt3D{5, 5, 5}, 60);
  FillWith(g, Linear);
  // Just below zero the coordinate does not stop at the border sample: -0.5 reads like 0.5, here 1
  // + 1 - 6 + 1 = -3, while sample 0 holds -4. At -1.0 and below, the answer is sample 0.
  EXPECT_EQ(g.SampleSmooth(-0.5, 2, 2), g.SampleSmooth(0.5, 2, 2));
  EXPECT_DOUBLE_EQ(g.SampleSmooth(1.25, 2.5, 3.0), Linear(0, 0, 0) + 2.0 * 1.25 - 3.0 * 2.5 + 0.5 * 3.0);
  EXPECT_EQ(g.SampleSmooth(4.0, 2, 2), g.At(4, 2, 2));
  EXPECT_EQ(g.SampleSmooth(40.0, 2, 2), g.At(4, 2, 2));
  EXPECT_EQ(g.SampleSmooth(-1.0, 2, 2), g.At(0, 2, 2));
  EXPECT_EQ(g.SampleSmooth(-7.5, 2, 2), g.At(0, 2, 2));
  // NaN has to end at sample 0 and infinities at the border on their side, since converting such a
  // value to an integer is undefined in C++.
  EXPECT_EQ(g.SampleSmooth(std::nan(""), 2, 2), g.At(0, 2, 2));
  EXPECT_EQ(g.SampleSmooth(1e300, -1e300, std::numeric_limits<double>::infinity()), g.At(4, 0, 4));
}

TEST(SampleCosine, BeyondTheLastLayerReadsIt) {
  Grid<double> g(VecInt3D{4, 4, 4}, 60);
  FillWith(g, Linear);
  EXPECT_DOUBLE_EQ(g.SampleCosine(1, 2, 9.0), g.At(1, 2, 3));
  EXPECT_DOUBLE_EQ(g.SampleCosine(1.5, 2, 1), 0.5 * (g.At(1, 2, 1) + g.At(2, 2, 1)));
  // The cosine weight at 0.25 is about 0.146, so the step of 2.0 between the samples adds about
  // 0.293 to -2.5; a linear weight would add 0.5.
  EXPECT_NEAR(g.SampleCosine(1.25, 2, 1), g.At(1, 2, 1) + 2.0 * (1.0 - std::cos(M_PI * 0.25)) / 2.0, 1e-12);
}

TEST(SampleCubic, ReproducesCubicsAndStaysInsideAtTheLastCell) {
  Grid<double> g(VecInt3D{6, 6, 6}, 60);
  auto cubic = [](double x, double y, double z) { return x * x * x - 2 * y * y + 0.5 * z * y + 3; };
  FillWith(g, [&](int i, int j, int k) { return cubic(i, j, k); });
  EXPECT_NEAR(g.SampleCubic(2.3, 1.7, 2.9), cubic(2.3, 1.7, 2.9), 1e-9);
  // At i = n-2 the stencil is n-3, n-2, n-1, n-1.
  const double t = 0.4;
  // The samples are 24, 61, 122, 122. Repeating the last one bends the curve away from the true
  // cubic, so the expected value comes from these four numbers and not from cubic(4.4, 2, 2).
  const double p[4] = {cubic(3, 2, 2), cubic(4, 2, 2), cubic(5, 2, 2), cubic(5, 2, 2)};
  EXPECT_NEAR(g.SampleCubic(4 + t, 2, 2), CubicLagrangeInterpolate(p[0], p[1], p[2], p[3], t), 1e-9);
  EXPECT_EQ(g.SampleCubic(100, 2, 2), g.At(5, 2, 2));
  // The lower border meets the first sample as the upper one meets the last.
  EXPECT_EQ(g.SampleCubic(0.0, 2, 2), g.At(0, 2, 2));
  EXPECT_EQ(g.SampleCubic(-3.0, 2, 2), g.At(0, 2, 2));
  EXPECT_NEAR(g.SampleCubic(0.5, 2, 2), cubic(0.5, 2, 2), 1e-9);
  // Four equal rows of 0 to 3 tell the two fractions apart: 0.5 along a row gives 1.5 and 0.3
  // across equal rows changes nothing. Swapped fractions would give 1.3.
  const double s16[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
  EXPECT_NEAR(Grid<double>::CubicCombine(s16, 0.5, 0.3), 1.5, 1e-12);
}

// The curve runs from p[1] to p[2]. With equal middle samples, as in 0, 1, 1, 0, it has to stay
// flat at 1.0 where an unlimited cubic would bulge above; evenly spaced samples have to give the
// straight line, 1.25 at t = 0.25.
TEST(MonotoneCubic, OneDimensionalCases) {
  struct Case {
    double p[4];
    double t;
    double want;
  } cases[] = {
      {{0, 0, 1, 1}, 0.5, 0.5}, {{0, 1, 1, 0}, 0.3, 1.0}, {{0, 1, 1, 0}, 0.9, 1.0},
      {{3, 3, 3, 3}, 0.7, 3.0}, {{0, 1, 2, 3}, 0.25, 1.25},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(Grid<double>::MonotoneCubic(c.p[0], c.p[1], c.p[2], c.p[3], c.t), c.want) << c.t;
  for (double t = 0.0; t <= 1.0; t += 0.05) {
    const double r = Grid<double>::MonotoneCubic(0, 0, 1, 1, t);
    EXPECT_GE(r, 0.0);
    EXPECT_LE(r, 1.0);
  }
}

TEST(MonotoneStencil, IndicesPerAxis) {
  Grid<double> g(VecInt3D{5, 1, 2}, 60);
  MonotoneStencil st;
  // Each axis lists the sample before the cell, its two ends and the one after, all clamped. On z,
  // 3.0 lies beyond the two layers, so the base becomes 1 and the stencil 0, 1, 1, 1.
  g.BuildMonotoneStencil(2.5, 0.0, 3.0, st);
  EXPECT_EQ((std::vector<int>{st.x[0], st.x[1], st.x[2], st.x[3]}), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ((std::vector<int>{st.y[0], st.y[1], st.y[2], st.y[3]}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ((std::vector<int>{st.z[0], st.z[1], st.z[2], st.z[3]}), (std::vector<int>{0, 1, 1, 1}));
  g.BuildMonotoneStencil(-3.0, 7.0, std::nan(""), st);
  EXPECT_EQ((std::vector<int>{st.x[0], st.x[1], st.x[2], st.x[3]}), (std::vector<int>{0, 0, 1, 2}));
  EXPECT_EQ((std::vector<int>{st.y[0], st.y[1], st.y[2], st.y[3]}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ((std::vector<int>{st.z[0], st.z[1], st.z[2], st.z[3]}), (std::vector<int>{0, 0, 1, 1}));
}

TEST(SampleMonotoneCubic, StaysInRangeAndFallsBackWithoutStencil) {
  Grid<double> g(VecInt3D{6, 6, 6}, 60);
  // The jump from 0 to 1 between samples 2 and 3 is where an unlimited cubic leaves the range, so
  // staying within [0, 1] depends on the limiting.
  FillWith(g, [](int i, int, int) { return i < 3 ? 0.0 : 1.0; });
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-2.0, 8.0);
  for (int n = 0; n < 200; ++n) {
    const double x = u(rng), y = u(rng), z = u(rng);
    MonotoneStencil st;
    g.BuildMonotoneStencil(x, y, z, st);
    const double v = g.SampleMonotoneCubic(x, y, z, &st);
    ASSERT_GE(v, 0.0);
    ASSERT_LE(v, 1.0);
  }
  EXPECT_EQ(g.SampleMonotoneCubic(2.5, 1, 1, nullptr), g.SampleSmooth(2.5, 1, 1));
  // A stencil of another, larger grid is clamped into this one.
  MonotoneStencil wide;
  for (int a = 0; a < 4; ++a) wide.x[a] = wide.y[a] = wide.z[a] = 50 + a;
  EXPECT_EQ(g.SampleMonotoneCubic(60, 60, 60, &wide), g.At(5, 5, 5));
}

TEST(SampleQuadratic, ConstantAndLinearFields) {
  Grid<double> g(VecInt3D{6, 6, 6}, 60);
  FillWith(g, [](int, int, int) { return 2.5; });
  EXPECT_DOUBLE_EQ(g.SampleQuadratic(2.5, 3.5, 3.0), 2.5);
  FillWith(g, Linear);
  // The B-spline reproduces linear fields; its centre sits half a sample after the coordinate.
  EXPECT_NEAR(g.SampleQuadratic(2.7, 3.2, 2.9), Linear(0, 0, 0) + 2.0 * 2.2 - 3.0 * 2.7 + 0.5 * 2.4, 1e-12);
  // Passing false makes the mode 4 call bring in the half sample itself: 2.2 there reads what
  // SampleQuadratic reads at 2.7, and the result is 1 + 4.4 - 8.1 + 1.2 = -1.5.
  EXPECT_NEAR(SampleGridAt(g, 2.2, 2.7, 2.4, 4, nullptr, false), g.SampleQuadratic(2.7, 3.2, 2.9), 1e-15);
}

TEST(Gradients, LinearFieldSlopes) {
  Grid<double> g(VecInt3D{6, 6, 6}, 60);
  FillWith(g, Linear);
  const Vec3D<double> a = g.InterpolateGradient(2.3, 1.1, 3.8);
  EXPECT_NEAR(a.x, 2.0, 1e-12);
  EXPECT_NEAR(a.y, -3.0, 1e-12);
  EXPECT_NEAR(a.z, 0.5, 1e-12);
  const Vec3D<double> b = g.InterpolateQuadraticGradient(2.3, 1.6, 3.8);
  EXPECT_NEAR(b.x, 2.0, 1e-12);
  EXPECT_NEAR(b.y, -3.0, 1e-12);
  EXPECT_NEAR(b.z, 0.5, 1e-12);
  // Across a single layer nothing changes.
  Grid<double> flat(VecInt3D{4, 4, 1}, 60);
  FillWith(flat, Linear);
  EXPECT_EQ(flat.InterpolateGradient(1.5, 1.5, 0.0).z, 0.0);
  EXPECT_EQ(flat.InterpolateQuadraticGradient(1.5, 1.5, 0.0).z, 0.0);
}

// Grids too small for a stencil: every mode answers from the samples there are, never past them.
TEST(SmallGrids, EveryModeFallsBackWithinTheCells) {
  const VecInt3D sizes[] = {{1, 1, 1}, {2, 2, 2}, {1, 2, 1}, {2, 1, 3}, {3, 2, 1}, {1, 1, 4}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-3.0, 6.0);
  for (const VecInt3D& res : sizes) {
    Grid<double> g(res, 60);
    FillWith(g, [](int i, int j, int k) { return 1.0 + i + 2.0 * j + 4.0 * k; });
    // The field grows along each axis, so the first sample holds the minimum 1.0 and the far
    // corner the maximum; for 2 x 1 x 3 that is 1 + 1 + 0 + 8 = 10.
    const double hi = 1.0 + (res.x - 1) + 2.0 * (res.y - 1) + 4.0 * (res.z - 1);
    for (int n = 0; n < 100; ++n) {
      const double x = u(rng), y = u(rng), z = u(rng);
      for (std::int32_t mode = 0; mode <= 4; ++mode) {
        const double v = SampleGridAt(g, x, y, z, mode, nullptr, true);
        ASSERT_TRUE(std::isfinite(v)) << mode;
        if (mode != 2) {  // only the Lagrange form may overshoot
          ASSERT_GE(v, 1.0 - 1e-12) << mode;
          ASSERT_LE(v, hi + 1e-12) << mode;
        }
      }
      const Vec3D<double> a = g.InterpolateGradient(x, y, z), b = g.InterpolateQuadraticGradient(x, y, z);
      ASSERT_TRUE(std::isfinite(a.x + a.y + a.z + b.x + b.y + b.z));
    }
    Grid<double> c(res, 60);
    c.FillCells(3.0);
    for (std::int32_t mode = 0; mode <= 4; ++mode)
      EXPECT_DOUBLE_EQ(SampleGridAt(c, 0.3, 0.6, 0.2, mode, nullptr, true), 3.0) << mode;
  }
  // Two samples along an axis: linear for every mode.
  Grid<double> two(VecInt3D{2, 1, 1}, 60);
  two.At(0, 0, 0) = 0.0;
  two.At(1, 0, 0) = 1.0;
  EXPECT_DOUBLE_EQ(two.SampleSmooth(0.3, 0, 0), 0.3);
  EXPECT_DOUBLE_EQ(two.SampleCubic(0.3, 0, 0), 0.3);
  EXPECT_DOUBLE_EQ(SampleGridAt(two, 0.3, 0, 0, 4, nullptr, false), 0.3);
  EXPECT_DOUBLE_EQ(two.InterpolateQuadraticGradient(0.8, 0, 0).x, 1.0);
  Grid<double> empty;
  EXPECT_EQ(SampleGridAt(empty, 0.3, 0, 0, 3, nullptr, true), 0.0);
}

TEST(SplatLinear, OperationsAndWeights) {
  Grid<double> g(VecInt3D{4, 4, 4}, 60);
  g.FillCells(2.0);
  g.SplatLinear(8.0, 1.5, 1.5, 1.5, SPLAT_ADD);
  EXPECT_DOUBLE_EQ(g.At(1, 1, 1), 3.0);
  EXPECT_DOUBLE_EQ(g.At(2, 2, 2), 3.0);
  g.SplatLinear(8.0, 1.0, 1.0, 1.0, SPLAT_SET);  // zero weights set too
  EXPECT_DOUBLE_EQ(g.At(1, 1, 1), 8.0);
  EXPECT_DOUBLE_EQ(g.At(2, 1, 1), 0.0);
  // From here on x = 1.5 gives cells 1 and 2 a weight of 0.5 each. The operand is value times
  // weight: 8 - 1 = 7, then 7 * 2 = 14, then 14 / 2 = 7.
  g.SplatLinear(2.0, 1.5, 1.0, 1.0, SPLAT_SUBTRACT);
  EXPECT_DOUBLE_EQ(g.At(1, 1, 1), 7.0);
  g.SplatLinear(4.0, 1.5, 1.0, 1.0, SPLAT_MULTIPLY);
  EXPECT_DOUBLE_EQ(g.At(1, 1, 1), 14.0);
  g.SplatLinear(4.0, 1.5, 1.0, 1.0, SPLAT_DIVIDE);
  EXPECT_DOUBLE_EQ(g.At(1, 1, 1), 7.0);
  g.At(1, 2, 1) = 5.0;  // weight 0 there: the division leaves it
  g.SplatLinear(4.0, 1.5, 1.0, 1.0, SPLAT_DIVIDE);
  EXPECT_DOUBLE_EQ(g.At(1, 2, 1), 5.0);
  EXPECT_DOUBLE_EQ(g.At(1, 1, 1), 3.5);
  g.SplatLinear(0.0, 1.5, 1.0, 1.0, SPLAT_DIVIDE);  // nothing to divide by
  EXPECT_DOUBLE_EQ(g.At(1, 1, 1), 3.5);

  // A single-layer axis holds the whole weight in its one layer.
  Grid<float> flat(VecInt3D{3, 3, 1}, 60);
  flat.SplatLinear(1.0f, 0.5, 1.0, 5.0, SPLAT_SET);
  EXPECT_FLOAT_EQ(flat.At(0, 1, 0), 0.5f);
  EXPECT_FLOAT_EQ(flat.At(1, 1, 0), 0.5f);
  flat.SplatLinear(1.0f, -9.0, 99.0, 0.0, SPLAT_ADD);  // outside: clamped to the border cell
  EXPECT_FLOAT_EQ(flat.At(0, 2, 0), 1.0f);
}

TEST(FloatGrids, ComputeInDoubleAndRoundToFloat) {
  Grid<float> f(VecInt3D{7, 7, 7}, 60);
  Grid<double> d(VecInt3D{7, 7, 7}, 60);
  auto field = [](int i, int j, int k) { return std::sin(0.7 * i) + 0.1 * j * j - 0.3 * k + 1.0 / 3.0; };
  FillWith(f, field);
  // The double grid gets samples already rounded to float, so a difference between the results
  // comes from the arithmetic and not from the input.
  FillWith(d, [&](int i, int j, int k) { return static_cast<double>(static_cast<float>(field(i, j, k))); });
  const double x = 2.37, y = 3.71, z = 1.13;
  for (std::int32_t mode = 0; mode <= 4; ++mode) {
    const double vf = SampleGridAt(f, x, y, z, mode, nullptr, true);
    const double vd = SampleGridAt(d, x, y, z, mode, nullptr, true);
    EXPECT_EQ(vf, static_cast<double>(static_cast<float>(vf))) << mode;
    EXPECT_NEAR(vf, vd, 1e-5) << mode;
  }
  // Cubic: every pass is rounded, which the double grid does not do.
  const auto ax = gridimpl::MakeCubicAxis(x, 7), ay = gridimpl::MakeCubicAxis(y, 7), az = gridimpl::MakeCubicAxis(z, 7);
  // The reference takes 16 passes along x, four along y and one along z. EXPECT_EQ wants the exact
  // value, so another pass order can show up as a failure.
  double zr[4];
  for (int c = 0; c < 4; ++c) {
    double yr[4];
    for (int b = 0; b < 4; ++b) {
      double p[4];
      for (int a = 0; a < 4; ++a) p[a] = f.At(ax.idx[a], ay.idx[b], az.idx[c]);
      yr[b] = static_cast<float>(gridimpl::Pass4(p, ax.w));
    }
    zr[c] = static_cast<float>(gridimpl::Pass4(yr, ay.w));
  }
  EXPECT_EQ(f.SampleCubic(x, y, z), static_cast<double>(static_cast<float>(gridimpl::Pass4(zr, az.w))));
}

// The fraction is the negative end's magnitude over the sum of both: -1 and 3 give 1 / 4. Two
// negative ends give 1, two positive ends 0. Zero counts as negative, and the expected values
// raise tiny magnitudes to 1e-10.
TEST(LevelSetEdgeFraction, Cases) {
  struct Case {
    float a, b, want;
  } cases[] = {
      {-1.0f, -2.0f, 1.0f}, {1.0f, 2.0f, 0.0f},   {-1.0f, 3.0f, 0.25f},
      {3.0f, -1.0f, 0.25f}, {0.0f, 1.0f, 1e-10f / (1e-10f + 1.0f)}, {0.0f, 0.0f, 1.0f},
      {1e-12f, -1.0f, 1.0f / (1.0f + 1e-10f)},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(LevelSetEdgeFraction(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace QUARN_GLOBAL
