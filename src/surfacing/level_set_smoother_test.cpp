#include "surfacing/level_set_smoother.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/scene.h"
#include "host/memory.h"
#include "host/threads.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using GridD = EGrid<double, double>;

struct GridDeleter {
  void operator()(GridD* g) const { gDelete(g); }
};
using GridPtr = std::unique_ptr<GridD, GridDeleter>;

// Roughness that a seeded hash adds to a sphere: the same for every run.
double Noise(std::int32_t i, std::int32_t j, std::int32_t k) {
  std::uint32_t v = std::uint32_t(i) * 73856093u ^ std::uint32_t(j) * 19349663u ^ std::uint32_t(k) * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return double(v % 2001u) / 1000.0 - 1.0;
}

// The signed distance to a sphere of `radius` cells in the middle of an n-cube of cell h, plus
// `noise` cells of roughness.
GridPtr Sphere(std::int32_t n, double radius, double h, double noise = 0.0) {
  GridPtr g(GridD::Create(VecInt3D(n, n, n), Vec3D<double>(n * h, n * h, n * h), float(h), 60, Vec3D<double>()));
  const double hh = double(g->placement.cellSize);
  const double c = (n - 1) * 0.5;
  for (std::int32_t k = 0; k < n; ++k)
    for (std::int32_t j = 0; j < n; ++j)
      for (std::int32_t i = 0; i < n; ++i)
        g->At(i, j, k) = (Length(Vec3D<double>(i - c, j - c, k - c)) - radius + noise * Noise(i, j, k)) * hh;
  return g;
}

std::vector<double> Cells(const Grid<double>& g) { return std::vector<double>(g.cells, g.cells + g.count); }

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A smoother as its node sets it up, radii at a scene cell equal to the grid's.
void Configure(LevelSetSmoother& s, double h, LONG laplacian, LONG biharmonic, LONG interval) {
  s.SetIterations(laplacian, biharmonic, interval, 1.0);
  s.SetRadii(ComputeSmootherRadii(0.5, 0.86, 2.0, h));
}

TEST(LevelSetSmoother, DefaultRadiiAndBoundsFollowTheSceneCell) {
  for (const double c : {1.0, 0.1}) {
    const SmootherRadii r = ComputeSmootherRadii(0.5, 0.86, 2.0, c);
    EXPECT_NEAR(r.inner, 0.86 * c, 1e-12);
    EXPECT_NEAR(r.outer, 1.72 * c, 1e-12);
    EXPECT_NEAR(r.surfaceOffset, 1.29 * c, 1e-12);
    GridPtr g = Sphere(8, 2.5, c);
    LevelSetSmoother s;
    Configure(s, c, 1, 1, 50);
    s.PrepareTarget(g.get(), kStageVolumes);
    ASSERT_TRUE(s.HasState(kStateDataReady));
    const double h = double(float(c));  // the grid's single-precision cell size
    EXPECT_EQ(s.GetCellSize(), h);
    EXPECT_EQ(s.GetLaplacianStep(), h * h * 0.1);
    EXPECT_EQ(s.GetBiharmonicStep(), h * h * h * h * 0.01);
    const std::int64_t cell = g->Index(3, 4, 5);
    EXPECT_NEAR(s.GetUpperBound()->cells[cell] - g->cells[cell], 0.43 * c, 1e-12);
    EXPECT_NEAR(g->cells[cell] - s.GetLowerBound()->cells[cell], 0.43 * c, 1e-12);
    // The outermost layer keeps unset bounds.
    EXPECT_EQ(s.GetUpperBound()->cells[g->Index(0, 4, 5)], kUnsetDistance);
    s.Finish();
    EXPECT_EQ(s.GetTarget(), nullptr);
    EXPECT_EQ(s.GetSnapshot(), nullptr);
  }
}

// Which runs redistance: the outermost layer of the target turns unset (no sweep reaches it) only
// after one.
TEST(LevelSetSmoother, IterationCountsDecideTheRedistances) {
  const struct {
    const char* name;
    LONG laplacian, biharmonic, interval;
    LONG stage;
    bool redistanced;
  } cases[] = {
      {"biharmonic only: one redistance first", 0, 1, 50, kStageVolumes, true},
      {"one iteration never redistances", 1, 0, 1, kStageVolumes, false},
      {"the second iteration at interval 1 does", 2, 0, 1, kStageVolumes, true},
      {"interval 0: none in the loop", 3, 0, 0, kStageVolumes, false},
      {"both 0: the rewrite only", 0, 0, 50, kStageVolumes, false},
      {"both 0 in stage 20: the target is redistanced", 0, 0, 50, kStageReconstruction, true},
  };
  for (const auto& c : cases) {
    GridPtr g = Sphere(10, 3.0, 1.0);
    const double border = g->At(0, 5, 5);
    LevelSetSmoother s;
    Configure(s, 1.0, c.laplacian, c.biharmonic, c.interval);
    s.PrepareTarget(g.get(), c.stage);
    s.SetState(kStateDirty, true);
    EvaluationThreadData data;
    s.Execute(data);
    if (c.redistanced) EXPECT_EQ(g->At(0, 5, 5), kUnsetDistance) << c.name;
    else EXPECT_EQ(g->At(0, 5, 5), border) << c.name;
  }
}

TEST(LevelSetSmoother, BothCountsZeroOnlyRewritesTheInterior) {
  GridPtr g = Sphere(10, 3.0, 1.0);
  GridPtr original(GridD::Clone(*g));
  LevelSetSmoother s;
  Configure(s, 1.0, 0, 0, 50);
  s.PrepareTarget(g.get(), kStageVolumes);
  s.SetState(kStateDirty, true);
  EvaluationThreadData data;
  s.Execute(data);
  const double offset = s.GetRadii().surfaceOffset;
  for (std::int32_t k = 1; k < 9; ++k)
    for (std::int32_t i = 1; i < 9; ++i) EXPECT_EQ(g->At(i, 4, k), (original->At(i, 4, k) + offset) - offset);
}

TEST(LevelSetSmoother, UnsetCellsAndTheTwoOuterLayersAreNeverStepped) {
  // The band (4 cells) reaches the border of this small grid everywhere.
  GridPtr g = Sphere(10, 3.5, 1.0, 0.3);
  for (std::int32_t i = 3; i < 6; ++i) g->At(i, 1, 1) = kUnsetDistance;
  LevelSetSmoother s;
  Configure(s, 1.0, 4, 0, 0);
  s.PrepareTarget(g.get(), kStageVolumes);
  const std::vector<double> prepared = Cells(*g);
  EXPECT_EQ(s.GetUpperBound()->At(4, 1, 1), kUnsetDistance);
  EXPECT_EQ(s.GetLowerBound()->At(4, 1, 1), kUnsetDistance);
  s.SetState(kStateDirty, true);
  EvaluationThreadData data;
  s.Execute(data);
  std::int64_t moved = 0;
  for (std::int32_t k = 0; k < 10; ++k)
    for (std::int32_t j = 0; j < 10; ++j)
      for (std::int32_t i = 0; i < 10; ++i) {
        const std::int64_t c = g->Index(i, j, k);
        const bool outer = std::min({i, j, k, 9 - i, 9 - j, 9 - k}) < 2;
        if (outer) EXPECT_EQ(g->cells[c], prepared[std::size_t(c)]) << i << " " << j << " " << k;
        else moved += g->cells[c] != prepared[std::size_t(c)];
      }
  EXPECT_GT(moved, 0);
  for (std::int32_t i = 3; i < 6; ++i) EXPECT_EQ(g->At(i, 1, 1), kUnsetDistance);
}

TEST(LevelSetSmoother, ACleanNodeKeepsWhatPrepareLeft) {
  GridPtr g = Sphere(10, 3.0, 1.0, 0.3);
  LevelSetSmoother s;
  Configure(s, 1.0, 5, 5, 2);
  s.PrepareTarget(g.get(), kStageVolumes);
  const std::vector<double> prepared = Cells(*g);
  s.SetState(kStateDirty, false);
  EvaluationThreadData data;
  s.Execute(data);
  EXPECT_TRUE(SameBits(Cells(*g), prepared));
}

// No target, a grid too thin for an interior, or work grids over the memory budget: not ready,
// no work grids, the target untouched.
TEST(LevelSetSmoother, UnusableTargetsLeaveTheNodeNotReady) {
  const struct {
    const char* name;
    VecInt3D res;
    LLONG budget;  // 0: the default
  } cases[] = {
      {"two cells along x", VecInt3D(2, 8, 8), 0},
      {"two cells along z", VecInt3D(8, 8, 2), 0},
      {"work grids over the budget", VecInt3D(8, 8, 8), 8 * 8 * 8 * 40},
  };
  for (const auto& c : cases) {
    GridPtr g(GridD::Create(c.res, Vec3D<double>(1, 1, 1), 0.1f, 60, Vec3D<double>()));
    g->Fill(0.25);
    hostimpl::SetMemoryBudget(c.budget);
    LevelSetSmoother s;
    Configure(s, 0.1, 1, 1, 1);
    s.PrepareTarget(g.get(), kStageReconstruction);
    hostimpl::SetMemoryBudget(0);
    EXPECT_FALSE(s.HasState(kStateDataReady)) << c.name;
    EXPECT_EQ(s.GetTarget(), nullptr) << c.name;
    EXPECT_EQ(s.GetLaplacianGrid(), nullptr) << c.name;
    EXPECT_EQ(s.GetFlagGrid(), nullptr) << c.name;
    for (std::int64_t i = 0; i < g->count; ++i) ASSERT_EQ(g->cells[i], 0.25) << c.name;
  }
  LevelSetSmoother s;
  s.PrepareTarget(nullptr, kStageVolumes);
  EXPECT_FALSE(s.HasState(kStateDataReady));
}

// The Laplacian of a sphere's distance is 2/r: within 5% at every cell within half a cell of the
// surface, and within 1% on average.
TEST(LevelSetSmoother, LaplacianOfASphereDistanceIsTwoOverR) {
  const double r = 16.0;
  GridPtr g = Sphere(40, r, 1.0);
  Grid<double> L(g->Resolution(), 60);
  L.FillCells(kUnsetDistance);
  LaplacianProcessor p;
  p.phi = g.get();
  p.h2 = 1.0;
  p.band = 4.0;
  p.laplacian = &L;
  GridProcessorRunner runner;
  runner.Run(g->Resolution(), 2, TRUE, VecInt3D(), g->Resolution(), nullptr);
  RunSmoothingPass(runner, p);
  double sum = 0.0;
  std::int64_t count = 0;
  for (std::int64_t c = 0; c < g->count; ++c) {
    if (std::fabs(g->cells[c]) > 0.5) continue;
    EXPECT_NEAR(L.cells[c], 2.0 / r, 0.05 * 2.0 / r);
    sum += L.cells[c];
    ++count;
  }
  ASSERT_GT(count, 1000);
  EXPECT_NEAR(sum / double(count), 2.0 / r, 0.01 * 2.0 / r);
}

// The band is found a block of cells at a time: exactly the interior cells with |φ| <= band are
// written (the band's edge, -0, NaN and infinities included), in rows whose width is no multiple
// of a block, wherever in a block the band cells lie.
TEST(LevelSetSmoother, LaplacianWritesExactlyTheBandCells) {
  const VecInt3D n(37, 5, 4);
  Grid<double> phi(n, 60), L(n, 60);
  const double band = 0.5;
  const double values[] = {band, -band, std::nextafter(band, 1.0), -0.0, std::nan(""), INFINITY, 0.25, 3.0};
  for (std::int64_t c = 0; c < phi.count; ++c) {
    const std::uint32_t v = std::uint32_t(c) * 2654435761u;
    // Most rows far from the band, a few cells in it.
    phi.cells[c] = (v >> 29) == 0 ? values[(v >> 8) % 8] : 2.0 + double(v % 7);
  }
  L.FillCells(kUnsetDistance);
  LaplacianProcessor p;
  p.phi = &phi;
  p.h2 = 1.0;
  p.band = band;
  p.laplacian = &L;
  p.ProcessRange(VecInt3D(), n);
  std::int64_t written = 0;
  for (std::int32_t k = 0; k < n.z; ++k)
    for (std::int32_t j = 0; j < n.y; ++j)
      for (std::int32_t i = 0; i < n.x; ++i) {
        const std::int64_t c = phi.Index(i, j, k);
        const bool inside = i > 0 && j > 0 && k > 0 && i < n.x - 1 && j < n.y - 1 && k < n.z - 1;
        if (!inside || !(std::fabs(phi.cells[c]) <= band)) {
          EXPECT_EQ(L.cells[c], kUnsetDistance) << i << " " << j << " " << k;
          continue;
        }
        const double* q = phi.cells;
        const std::int64_t sy = n.x, sz = std::int64_t(n.x) * n.y;
        const double expected = (q[c - 1] + q[c + 1] + q[c - sy] + q[c + sy] + q[c - sz] + q[c + sz] - 6.0 * q[c]) * 1.0;
        EXPECT_EQ(std::memcmp(&L.cells[c], &expected, sizeof expected), 0) << i << " " << j << " " << k;
        ++written;
      }
  EXPECT_GT(written, 10);
}

// Spread of the Laplacian over the cells near the surface: noise raises it.
double Roughness(const GridD& g) {
  Grid<double> L(g.Resolution(), 60);
  L.FillCells(0.0);
  LaplacianProcessor p;
  p.phi = const_cast<GridD*>(&g);
  p.h2 = 1.0;
  p.band = 1.0;
  p.laplacian = &L;
  p.ProcessRange(VecInt3D(), g.Resolution());
  double sum = 0.0, sum2 = 0.0;
  std::int64_t n = 0;
  for (std::int64_t c = 0; c < g.count; ++c)
    if (std::fabs(g.cells[c]) <= 1.0) {
      sum += L.cells[c];
      sum2 += L.cells[c] * L.cells[c];
      ++n;
    }
  const double mean = sum / double(n);
  return std::sqrt(sum2 / double(n) - mean * mean);
}

TEST(LevelSetSmoother, SmoothsANoisySphereWithinItsBounds) {
  GridPtr g = Sphere(24, 7.0, 1.0, 0.35);
  const double before = Roughness(*g);
  LevelSetSmoother s;
  Configure(s, 1.0, 5, 20, 50);
  s.PrepareTarget(g.get(), kStageVolumes);
  s.SetState(kStateDirty, true);
  EvaluationThreadData data;
  s.Execute(data);
  std::int64_t checked = 0;
  for (std::int32_t k = 2; k < 22; ++k)
    for (std::int32_t j = 2; j < 22; ++j)
      for (std::int32_t i = 2; i < 22; ++i) {
        const double v = g->At(i, j, k);
        if (std::fabs(v) > 3.0) continue;
        ++checked;
        ASSERT_LE(v, s.GetUpperBound()->At(i, j, k));
        ASSERT_GE(v, s.GetLowerBound()->At(i, j, k));
      }
  EXPECT_GT(checked, 1000);
  s.Finish();
  EXPECT_LT(Roughness(*g), 0.5 * before);
}

TEST(LevelSetSmoother, RedistanceTurnsAScaledFieldBackIntoADistance) {
  // Twice the distance: the same surface, a gradient of 2.
  GridPtr g = Sphere(16, 4.5, 1.0);
  for (std::int64_t c = 0; c < g->count; ++c) g->cells[c] *= 2.0;
  Grid<double> scratch(g->Resolution(), 60);
  SmootherFlags flags(g->Resolution(), 60);
  RedistanceLevelSet(*g, scratch, flags, 1.0);
  const double c = 7.5;
  std::int32_t checked = 0;
  for (std::int32_t i = 1; i < 15; ++i) {
    const double exact = std::sqrt((i - c) * (i - c) + 0.5) - 4.5;
    if (std::fabs(exact) > 2.0) continue;
    EXPECT_NEAR(g->At(i, 7, 7), exact, 0.3) << i;
    ++checked;
  }
  EXPECT_GE(checked, 6);
  EXPECT_EQ(g->At(0, 0, 0), kUnsetDistance);
}

}  // namespace
