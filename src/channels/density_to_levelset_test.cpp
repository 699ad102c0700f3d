#include "channels/density_to_levelset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/evaluation_thread_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

using Channel = DensityToLevelset::Channel;
using DGrid = EGrid<double, double>;
constexpr double kFar = 1000000.0;
constexpr float kCell = 0.5f;

struct CpuCount {
  explicit CpuCount(LONG n) { hostimpl::SetCPUCount(n); }
  ~CpuCount() { hostimpl::SetCPUCount(0); }
};

// A scalar channel without host object over a cube of n cells, filled with `fill`.
class TestChannel : public Channel {
 public:
  TestChannel(std::int32_t n, double fill) : Channel(nullptr, nullptr) {
    grid_ = DGrid::Create(VecInt3D{n, n, n}, Vec3D<double>{n * kCell, n * kCell, n * kCell}, kCell, 60,
                          Vec3D<double>{});
    grid_->FillCells(fill);
    SetInitialValue(fill);
  }
};

// The owner's protocol: every worker slab in turn, the sweep once.
void Convert(Channel& density, Channel& levelset, double threshold, bool signFlip = true) {
  DensityToLevelset d;
  d.density = &density;
  d.levelset = &levelset;
  d.threshold = threshold;
  d.signFlip = signFlip;
  while (d.NextIteration()) {
    d.Prepare(0);
    EvaluationThreadData record;
    if (d.GetIterationIndex() == 2) {
      d.Execute(record);
    } else {
      for (LONG i = 0; i < d.GetSlabCount(); ++i) {
        record.threadIndex = i;
        d.Execute(record);
      }
    }
    d.Finish();
  }
}

double At(Channel& c, int i, int j, int k) { return c.GetGrid(0)->At(i, j, k); }

TEST(DensityToLevelset, NothingInsideStaysFar) {
  TestChannel density(8, 0.0), levelset(8, kFar);
  Convert(density, levelset, 0.5);
  const DGrid& g = *levelset.GetGrid(0);
  for (std::int64_t i = 0; i < g.count; ++i) ASSERT_EQ(g.cells[i], kFar);
}

TEST(DensityToLevelset, SingleInsideCellSeedsItsNeighbours) {
  TestChannel density(9, 0.0), levelset(9, kFar);
  density.GetGrid(0)->At(4, 4, 4) = 1.0;
  Convert(density, levelset, 0.5);
  const double h = kCell;
  EXPECT_EQ(At(levelset, 4, 4, 4), -h / 2);
  for (const VecInt3D& n : {VecInt3D{3, 4, 4}, VecInt3D{5, 4, 4}, VecInt3D{4, 3, 4}, VecInt3D{4, 5, 4},
                            VecInt3D{4, 4, 3}, VecInt3D{4, 4, 5}})
    EXPECT_DOUBLE_EQ(At(levelset, n.x, n.y, n.z), h / 2);
  // Far cells got finite distances that grow away from the seed.
  EXPECT_LT(At(levelset, 8, 8, 8), 10.0);
  EXPECT_GT(At(levelset, 8, 8, 8), At(levelset, 6, 6, 6));
}

// A ball: inside negative; outside positive, growing away from it. The update adds one cell size
// for diagonal neighbours too, so outside values lie between the largest axis distance and the
// Euclidean one.
TEST(DensityToLevelset, BallSignsAndDistances) {
  const int n = 20;
  TestChannel density(n, 0.0), levelset(n, kFar);
  const double c = 9.5, r = 4.5;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double d = std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c));
        density.GetGrid(0)->At(i, j, k) = d <= r ? 1.0 : 0.0;
      }
  Convert(density, levelset, 0.5);
  for (int k = 1; k < n - 1; ++k)
    for (int j = 1; j < n - 1; ++j)
      for (int i = 1; i < n - 1; ++i) {
        const double d = std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c));
        const double v = At(levelset, i, j, k);
        if (d <= r) {
          ASSERT_LT(v, 0.0) << i << " " << j << " " << k;
        } else {
          const double axis = std::max({std::abs(i - c), std::abs(j - c), std::abs(k - c)});
          ASSERT_GT(v, 0.0);
          ASSERT_LE(v, (d - r + 1.0) * kCell) << i << " " << j << " " << k;
          ASSERT_GE(v, (axis - r - 1.0) * kCell) << i << " " << j << " " << k;
        }
      }
}

TEST(DensityToLevelset, WithoutSignFlipTheSweepEndsTheSequence) {
  TestChannel density(10, 1.0), levelset(10, kFar);
  DensityToLevelset d;
  d.density = &density;
  d.levelset = &levelset;
  d.signFlip = false;
  LONG iterations = 0;
  while (d.NextIteration()) {
    ++iterations;
    d.Prepare(0);
    EvaluationThreadData record;
    for (LONG i = 0; i < std::max<LONG>(1, d.GetSlabCount()); ++i) {
      record.threadIndex = i;
      d.Execute(record);
    }
    d.Finish();
  }
  EXPECT_EQ(iterations, 3);
  // The hollowed-out inside is measured from the seed layer but keeps its positive sign.
  EXPECT_LT(At(levelset, 1, 5, 5), 0.0);
  EXPECT_GT(At(levelset, 5, 5, 5), 0.0);
}

TEST(FastSweeper, NegativeCellsNeverChange) {
  TestChannel levelset(6, kFar);
  DGrid& g = *levelset.GetGrid(0);
  g.At(2, 2, 2) = -0.25;
  g.At(3, 2, 2) = -5.0;  // lower than anything its neighbours could give
  FastSweeper<double> s(&g);
  ASSERT_TRUE(s.Sweep(false, 2));
  EXPECT_EQ(g.At(2, 2, 2), -0.25);
  EXPECT_EQ(g.At(3, 2, 2), -5.0);
  // The border is swept too where it is not negative.
  EXPECT_LT(g.At(0, 0, 0), kFar);
}

TEST(FastSweeper, UnknownSidesChangeNothing) {
  TestChannel levelset(6, kFar);
  DGrid& g = *levelset.GetGrid(0);
  g.At(2, 2, 2) = -0.25;
  const DGrid before(g);
  FastSweeper<double> s(&g);
  for (std::int32_t side : {0, 2, 3, -1}) s.SweepOrder(1, 1, 1, side);
  EXPECT_EQ(std::memcmp(before.cells, g.cells, std::size_t(g.count) * sizeof(double)), 0);
}

// Threads only decide who sweeps which order; each order starts from the same field and the
// results meet by minimum, so the level set is the same bit for bit for any thread count.
TEST(FastSweeper, ThreadedResultDoesNotDependOnThreadCount) {
  const int n = 24;
  TestChannel seedField(n, kFar);
  DGrid& seed = *seedField.GetGrid(0);
  for (int i = 0; i < 40; ++i) seed.At(1 + (i * 7) % (n - 2), 1 + (i * 11) % (n - 2), 1 + (i * 5) % (n - 2)) = -0.25;
  std::unique_ptr<DGrid> reference;
  for (LONG threads : {8, 1, 2, 3, 5}) {
    CpuCount cpus(threads);
    DGrid g(seed);
    FastSweeper<double> s(&g);
    ASSERT_TRUE(s.Sweep(true, 1));
    if (!reference) {
      // The eight orders each on a copy of the seed, reduced by minimum, by hand.
      reference = std::make_unique<DGrid>(seed);
      for (std::int32_t k = 0; k < 8; ++k) {
        DGrid copy(seed);
        std::int32_t dx, dy, dz;
        FastSweeper<double>::OrderSigns(k, dx, dy, dz);
        FastSweeper<double>::SweepOrderOn(copy, kCell, dx, dy, dz, 1);
        for (std::int64_t i = 0; i < copy.count; ++i)
          reference->cells[i] = std::min(reference->cells[i], copy.cells[i]);
      }
    }
    ASSERT_EQ(std::memcmp(reference->cells, g.cells, std::size_t(g.count) * sizeof(double)), 0) << threads;
  }
}

TEST(DensityToLevelset, ConversionIsTheSameForAnyThreadCount) {
  const int n = 16;
  std::unique_ptr<DGrid> first;
  for (LONG threads : {1, 2, 3, 8}) {
    CpuCount cpus(threads);
    TestChannel density(n, 0.0), levelset(n, kFar);
    for (int i = 0; i < n; ++i) density.GetGrid(0)->At(i, (i * 3) % n, (i * 5) % n) = 1.0;
    density.GetGrid(0)->At(8, 8, 8) = 1.0;
    Convert(density, levelset, 0.5);
    if (!first) {
      first = std::make_unique<DGrid>(*levelset.GetGrid(0));
      continue;
    }
    ASSERT_EQ(std::memcmp(first->cells, levelset.GetGrid(0)->cells, std::size_t(first->count) * sizeof(double)), 0)
        << threads;
  }
}

TEST(DensityToLevelset, WithoutLevelsetNotReady) {
  TestChannel density(6, 1.0);
  DensityToLevelset d;
  d.density = &density;
  ASSERT_TRUE(d.NextIteration());
  d.Prepare(0);
  EXPECT_FALSE(d.HasState(kStateDataReady));
  EvaluationThreadData record;
  d.Execute(record);  // nothing to write to
  EXPECT_EQ(d.GetKnownGrid(), nullptr);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
