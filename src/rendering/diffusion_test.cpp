/*
 * Checks the blur kernel, the two grid entry points and the pyramid against values that can be
 * worked out by hand, and compares runs with different CPU counts bit by bit. Seeded noise makes
 * the input repeatable, and grids are filled through the raw cell array, so tests that depend on
 * the upper cap set maxValue themselves.
 */
#include "rendering/diffusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace QUARN_GLOBAL {
namespace {

using G = EGrid<double, double>;

// Sets the CPU count for one scope. The destructor puts 0 back even when a fatal assertion leaves
// the test early, so a count cannot reach the next test.
struct CpuCount {
  explicit CpuCount(LONG n) { hostimpl::SetCPUCount(n); }
  ~CpuCount() { hostimpl::SetCPUCount(0); }
};

G MakeGrid(const VecInt3D& res, unsigned seed) {
  G g(res, Vec3D<double>{double(res.x), double(res.y), double(res.z)}, 1.0f, 60, Vec3D<double>{});
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int64_t i = 0; i < g.count; ++i) g.cells[i] = u(rng);
  g.maxValue = 1.0;
  return g;
}

// Bitwise comparison, stricter than comparing values: 0.0 and -0.0 count as different. The counts
// are compared first so memcmp stays inside both arrays.
bool SameCells(const G& a, const G& b) {
  return a.count == b.count && std::memcmp(a.cells, b.cells, std::size_t(a.count) * sizeof(double)) == 0;
}

TEST(DiffusorControlThread, KernelWidths) {
  // 0.3 and 0.34 lie on either side of the step from one weight to three: 3 * 0.3 = 0.9 truncates
  // to 0, 3 * 0.34 = 1.02 to 1.
  struct Case {
    double sigma;
    std::size_t weights;
  } cases[] = {{1.0, 7}, {0.3, 1}, {0.34, 3}, {2.0, 13}};
  for (const Case& c : cases) {
    DiffusorControlThread t;
    t.sigma = c.sigma;
    t.BuildKernel();
    EXPECT_EQ(t.weights.size(), c.weights) << c.sigma;
    double sum = 0.0;
    for (double w : t.weights) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_EQ(t.halfWidth, std::int32_t(c.weights / 2));
  }
  DiffusorControlThread t;
  t.sigma = 1.0;
  t.BuildKernel();
  EXPECT_NEAR(t.weights[4] / t.weights[3], std::exp(-1.0), 1e-15);  // exp(-x^2 / sigma^2)
}

TEST(BlurGrid, NarrowKernelCopiesClampedAndConstantsStayConstant) {
  G src = MakeGrid(VecInt3D{6, 5, 7}, 1);
  // The upper bound is lowered below many of the cells. With a single weight of 1 the blur does
  // nothing but apply that cap.
  src.maxValue = 0.5;
  G dst(src.Resolution(), Vec3D<double>{6, 5, 7}, 1.0f, 60, Vec3D<double>{});
  ASSERT_TRUE(BlurGrid(nullptr, &src, &dst, 0.3, 1));
  for (std::int64_t i = 0; i < src.count; ++i) EXPECT_EQ(dst.cells[i], std::min(src.cells[i], 0.5));

  G flat(VecInt3D{9, 6, 5}, Vec3D<double>{9, 6, 5}, 1.0f, 60, Vec3D<double>{});
  flat.Fill(0.25);
  flat.maxValue = 1.0;
  // Sigma 2 reaches 6 cells to each side, further than the y and z axes are long, so every window
  // is cut there. The constant survives only because each sum is divided by the weights it used.
  ASSERT_TRUE(BlurGrid(nullptr, &flat, &flat, 2.0, 3));
  for (std::int64_t i = 0; i < flat.count; ++i) EXPECT_NEAR(flat.cells[i], 0.25, 1e-15);
}

TEST(BlurGrid, NothingToDoLeavesTheDestinationAlone) {
  G src = MakeGrid(VecInt3D{5, 5, 5}, 2);
  G dst = MakeGrid(VecInt3D{5, 5, 5}, 3);
  const G before(dst);
  EXPECT_TRUE(BlurGrid(nullptr, &src, &dst, 1.0, 0));
  EXPECT_TRUE(BlurGrid(nullptr, &src, &dst, 0.0, 2));
  EXPECT_TRUE(SameCells(dst, before));
  G empty(VecInt3D{4, 4, 0}, Vec3D<double>{4, 4, 0}, 1.0f, 60, Vec3D<double>{});
  EXPECT_TRUE(BlurGrid(nullptr, &empty, &empty, 1.0, 2));  // returns rather than looping
  EXPECT_TRUE(BlurGridWithBackground(nullptr, &empty, &empty, 1.0, 2, 0.5));
}

TEST(BlurGrid, BackgroundIsSubtractedAndAddedBack) {
  G g(VecInt3D{7, 1, 1}, Vec3D<double>{7, 1, 1}, 1.0f, 60, Vec3D<double>{});
  g.Fill(0.0);
  // A lone 1 on a grid one cell thick in y and z makes the x pass print the kernel itself; the
  // other two passes change nothing. The huge maxValue keeps the cap out of the way.
  g.At(3, 0, 0) = 1.0;
  g.maxValue = 1e9;
  G out(g.Resolution(), Vec3D<double>{7, 1, 1}, 1.0f, 60, Vec3D<double>{});
  ASSERT_TRUE(BlurGridWithBackground(nullptr, &g, &out, 1.0, 1, 0.0));
  // Border cells renormalise over the neighbours that exist.
  DiffusorControlThread t;
  t.sigma = 1.0;
  t.BuildKernel();
  EXPECT_NEAR(out.At(3, 0, 0), t.weights[3], 1e-15);
  const double w0 = t.weights[0] + t.weights[1] + t.weights[2] + t.weights[3];  // cell 0 sees -0 .. +3
  // Cell 0 sees the 1 at k = 3, which is weight 6, equal to weight 0 by symmetry. Its window
  // covers weights 3..6, whose sum equals that of 0..3.
  EXPECT_NEAR(out.At(0, 0, 0), t.weights[0] / w0, 1e-15);
}

TEST(BlurGrid, SameResultForAnyWorkerCount) {
  const G src = MakeGrid(VecInt3D{11, 9, 13}, 4);
  std::vector<G*> results;
  // The 13 layers do not divide evenly, for example 4, 4 and 5 on three workers, so slab borders
  // fall in different places in each run.
  for (LONG n : {1, 2, 3, 8}) {
    CpuCount cpus(n);
    G* g = G::Clone(src);
    ASSERT_TRUE(BlurGrid(nullptr, g, g, 1.3, 2));
    results.push_back(g);
  }
  for (G* g : results) EXPECT_TRUE(SameCells(*g, *results.front()));
  // Without this, a blur that leaves the grid untouched would pass the comparison above.
  EXPECT_FALSE(SameCells(*results.front(), src));
  for (G* g : results) gDelete(g);
}

TEST(BuildBlurPyramid, LevelsRadiiAndWorkerCounts) {
  std::vector<BlurPyramid*> pyramids;
  for (LONG n : {1, 2, 3, 8}) {
    CpuCount cpus(n);
    BlurPyramid* p = CreateBlurPyramid(VecInt3D{40, 24, 20}, Vec3D<double>{1, 0, -2}, 0.5f, 60);
    ASSERT_NE(p, nullptr);
    G* base = p->levels[0].grid;
    std::mt19937 rng(9);
    for (std::int64_t i = 0; i < base->count; ++i) base->cells[i] = (rng() % 7) * 0.1;
    ASSERT_TRUE(BuildBlurPyramid(*p, 1.5, nullptr));
    pyramids.push_back(p);
  }
  const BlurPyramid& p = *pyramids.front();
  // 40x24x20 -> 20x12x10 -> 10x6x5 -> 5x3x3 (below 5: stop).
  ASSERT_EQ(p.levels.size(), 4u);
  EXPECT_EQ(p.levels[3].grid->Resolution(), (VecInt3D{5, 3, 3}));
  EXPECT_DOUBLE_EQ(p.baseRadius, 0.75);
  for (std::size_t k = 1; k < p.levels.size(); ++k) {
    // With h = 0.5 and factor 1.5 the radii are 0.75, 1.5 and 3, and the cells 1, 2 and 4 wide.
    EXPECT_DOUBLE_EQ(p.levels[k].radius, 0.5 * 1.5 * std::pow(2.0, double(k) - 1.0));
    EXPECT_FLOAT_EQ(p.levels[k].grid->placement.cellSize, float(0.5 * std::pow(2.0, double(k))));
  }
  for (const BlurPyramid* q : pyramids)
    for (std::size_t k = 0; k < p.levels.size(); ++k) EXPECT_TRUE(SameCells(*q->levels[k].grid, *p.levels[k].grid));
  for (BlurPyramid* q : pyramids) delete q;

  // Four cells along x are below the limit of 5, so no level is added although y and z would allow
  // it.
  BlurPyramid* small = CreateBlurPyramid(VecInt3D{4, 30, 30}, Vec3D<double>{}, 1.0f, 60);
  ASSERT_NE(small, nullptr);
  small->levels[0].grid->At(2, 15, 15) = 1.0;
  ASSERT_TRUE(BuildBlurPyramid(*small, 1.0, nullptr));
  EXPECT_EQ(small->levels.size(), 1u);
  EXPECT_LT(small->levels[0].grid->At(2, 15, 15), 1.0);  // the base itself is blurred
  delete small;
}

}  // namespace
}  // namespace QUARN_GLOBAL
