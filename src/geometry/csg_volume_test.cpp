/*
 * Checks the volume combination at three levels: single cell formulas, whole grids built by a pool
 * of threads, and the refusal of unsuitable members. Hand-filled volumes supply known samples,
 * RunPool prepares a combination and lets one thread per worker execute it, and the finished cells
 * are compared with values worked out separately in the test. Preparation has to end before the
 * workers start, and the workers have to be joined before the grid is read.
 */
#include "geometry/csg_volume.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/evaluation_thread_data.h"
#include "geometry/multi_volume.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using GridD = EGrid<double, double>;

// A member volume filled by hand over a box, voxels exact in single precision.
class HandVolume : public VolumeBase {
 public:
  // Size, spacing and bounds are set before AllocateGrid. The default voxel 0.125 is a power of
  // two, so box edges like -1 and 0.5 are whole multiples of it, -8 and 4.
  void Place(const V& min, const V& max, double voxel = 0.125) {
    margin_ = V(0, 0, 0);
    SetVoxelSize(voxel);
    SetCellSpacing(V(voxel, voxel, voxel));
    SetBounds(min, max);
    UpdateBounds();
    AllocateGrid();
  }
  // Needs Place first, since the grid pointer is used unchecked. Cell (i, j, k) gets f at the
  // scaled origin plus the index times the cell size.
  void Fill(const std::function<double(const V&)>& f) {
    GridD* g = GetDistanceGrid();
    const GridSpace& s = g->placement;
    for (std::int32_t k = 0; k < g->nz; ++k)
      for (std::int32_t j = 0; j < g->ny; ++j)
        for (std::int32_t i = 0; i < g->nx; ++i) g->At(i, j, k) = f(s.scaledOrigin + V(i, j, k) * double(s.cellSize));
  }
};

// A surface reconstructor's offered grid stands in for its distance grid.
class OfferedGrid : public VolumeBase, public iObjectGridSource {
 public:
  // Reports the reconstructor type although the class is also a volume, so a test can offer a grid
  // without placing one of its own. The offered pointer is borrowed and must outlive its use.
  int GetTypeId() const override { return kTypeSurfaceReconstructor; }
  const GridD* GetOfferedGrid() const override { return offered; }
  const GridD* offered = nullptr;
};

// Signed distance: negative inside, zero on the surface, positive outside; the centre of a sphere
// of radius 0.5 gives -0.5. Centre and radius are captured by value, because the function is used
// after the arguments are gone.
std::function<double(const V&)> Sphere(const V& c, double r) {
  return [=](const V& p) { return Length(p - c) - r; };
}

// A null grid yields an empty vector, so two missing grids would compare equal; a caller that
// needs data has to check for it separately.
std::vector<double> Cells(const GridD* g) { return g ? std::vector<double>(g->cells, g->cells + g->count) : std::vector<double>{}; }

// Prepare on this thread, then every worker on its own thread, as the scene's pool does.
void RunPool(CSGoperatorGrid& csg, LONG workers) {
  // The grid and its slabs are shared by the workers, so they must be in place before the first
  // thread starts.
  csg.PrepareForWorkers(workers);
  std::vector<std::thread> threads;
  for (LONG w = 0; w < workers; ++w)
    threads.emplace_back([&csg, w] {
      // Every thread has its own evaluation data, and the index in it selects the slab. The index
      // w is captured by value because the loop goes on changing it while the threads run.
      EvaluationThreadData data;
      data.threadIndex = w;
      csg.Execute(data);
    });
  // Joining makes the slabs complete and visible to the caller, and a thread object destroyed
  // while still joinable would end the program.
  for (std::thread& t : threads) t.join();
}

TEST(VolumeCombination, CellRulesOfEveryOperationAndBlendKind) {
  const struct {
    const char* what;
    std::int32_t op, kind;
    // The offset is taken from b before the operation. With a = 0.5, b = 0.2 and offset 0.1 the
    // union compares 0.5 with 0.1 and gives 0.1; the difference takes the larger of a and -b, so
    // 0.2 and -0.3 give 0.3.
    double offset, a, b, t, expected;
  } cases[] = {
      {"union of equal values", 0, 0, 0.0, 0.3, 0.3, 1, 0.3},
      {"union takes the offset second", 0, 0, 0.1, 0.5, 0.2, 1, 0.1},
      {"intersection", 1, 0, 0.0, 0.5, 0.1, 1, 0.5},
      {"difference", 2, 0, 0.0, 0.2, -0.3, 1, 0.3},
      {"difference, second outside", 2, 0, 0.0, -0.2, 0.4, 1, -0.2},
      {"linear mix t = 0 is the first", 3, 2, 0.25, -0.4, 0.9, 0, -0.4},
      {"linear mix t = 1 is the second less the offset", 3, 2, 0.25, -0.4, 0.9, 1, 0.65},
      {"R-function t = 1 is the sharp union less the shape", 3, 0, 0.0, 0.4, 0.1, 1, 0.1 - 0.7},
      {"R-function where the first is missing: the second less the shape", 3, 0, 0.0, DBL_MAX, 0.1, 0.5, 0.1 - 0.7},
      {"R-function where both are missing", 3, 0, 0.0, DBL_MAX, DBL_MAX, 0.5, DBL_MAX},
      {"falloff sum vanishes at t = 0", 3, 1, 0.0, -0.4, 0.9, 0, 0.0},
      {"falloff sum at t = 1", 3, 1, 0.0, 0.0, 2.0, 1, (0.7 - 1.0) * (2.0 / 3.0) * 2.0},
  };
  CSGoperatorGrid csg;
  // One object serves the whole table, so operation, blend and offset are set again for every row
  // and no row depends on the one before.
  for (const auto& c : cases) {
    csg.SetOperation(c.op);
    csg.SetBlend(0.5, 0.7, c.kind);
    csg.SetOffset(c.offset);
    EXPECT_NEAR(csg.Combine(c.a, c.b, c.t), c.expected, 1e-12) << c.what;
  }
  // Kind 0 divides by t + 1: amounts down to -1 and below are taken as -0.999.
  csg.SetOperation(3);
  csg.SetBlend(0.5, 0.7, 0);
  csg.SetOffset(0.0);
  const double atLimit = csg.Combine(0.4, 0.1, -0.999);
  for (double t : {-1.0, -5.0}) {
    // Only t = -1 would make the divisor zero; -5 would give -4 and a finite number, so the exact
    // comparison with atLimit is what proves the limit there.
    EXPECT_TRUE(std::isfinite(csg.Combine(0.4, 0.1, t))) << t;
    EXPECT_EQ(csg.Combine(0.4, 0.1, t), atLimit) << t;
  }
}

TEST(VolumeCombination, BlendFalloffIsASmoothStepAndAStepAtZeroWidth) {
  const struct {
    double x, t, expected;
  } cases[] = {{-1, 1, 1}, {0, 1, 1}, {0.5, 1, 0.5}, {1, 1, 0}, {2, 1, 0}, {0.25, 0.5, 0.5},
               {-1, 0, 1}, {0, 0, 1}, {1e-9, 0, 0}, {1, 0, 0}};
  // Both rows with u = 0.5 give 1 - 0.75 + 0.25 = 0.5. These inputs and results are exact in
  // binary, which allows a comparison without tolerance. At zero width even x = 1e-9 is already
  // past the step.
  for (const auto& c : cases)
    EXPECT_EQ(CSGoperatorGrid::BlendFalloff(c.x, c.t), c.expected) << c.x << " " << c.t;
}

class Combination : public ::testing::Test {
 protected:
  // Two overlapping spheres on boxes of their own.
  void SetUp() override {
    // The two boxes share the cube from -0.5 to 0.5 on each axis, and each also has cells the
    // other lacks, so the tests meet both shared and unshared cells.
    a.Place(V(-1, -1, -1), V(0.5, 0.5, 0.5));
    a.Fill(Sphere(V(-0.3, -0.3, -0.3), 0.5));
    b.Place(V(-0.5, -0.5, -0.5), V(1, 1, 1));
    b.Fill(Sphere(V(0.3, 0.3, 0.3), 0.5));
  }
  HandVolume a, b;
};

TEST_F(Combination, UnionOfOneVolumeWithItselfReproducesIt) {
  CSGoperatorGrid csg;
  csg.SetMembers(&a, &a);
  RunPool(csg, 1);
  ASSERT_TRUE(csg.HasState(kStateDataReady));
  ASSERT_NE(csg.GetDistanceGrid(), nullptr);
  EXPECT_EQ(csg.GetDistanceGrid()->Resolution(), a.GetDistanceGrid()->Resolution());
  // The minimum of a value and itself is that value and the default offset is 0, so the cells must
  // match exactly.
  EXPECT_EQ(Cells(csg.GetDistanceGrid()), Cells(a.GetDistanceGrid()));
  EXPECT_FALSE(csg.WasResampled());
}

TEST_F(Combination, ADisjointDifferenceLeavesTheFirst) {
  HandVolume far;
  far.Place(V(2, 2, 2), V(3, 3, 3));
  far.Fill(Sphere(V(2.5, 2.5, 2.5), 0.4));
  CSGoperatorGrid csg;
  csg.SetOperation(CSGoperatorGrid::kDifference);
  csg.SetMembers(&a, &far);
  RunPool(csg, 2);
  ASSERT_TRUE(csg.HasState(kStateDataReady));
  // Vector equality compares the lengths too, so this also fails if the grid had grown towards the
  // far box, which starts at 2 while the first ends at 0.5.
  EXPECT_EQ(Cells(csg.GetDistanceGrid()), Cells(a.GetDistanceGrid()));
}

TEST_F(Combination, AnEmptyIntersectionHasNoSlabsAndNoDistances) {
  HandVolume far;
  far.Place(V(2, 2, 2), V(3, 3, 3));
  far.Fill(Sphere(V(2.5, 2.5, 2.5), 0.4));
  CSGoperatorGrid csg;
  csg.SetOperation(CSGoperatorGrid::kIntersection);
  csg.SetMembers(&a, &far);
  RunPool(csg, 2);
  EXPECT_EQ(csg.GetSlabCount(), 0);
  // With no slab there is nothing for a worker to combine, so every cell has to keep the outside
  // value.
  for (double d : Cells(csg.GetDistanceGrid())) EXPECT_EQ(d, DBL_MAX);
}

TEST_F(Combination, LinearMixRunsFromTheFirstToTheOffsetSecond) {
  HandVolume second;  // on the first's box, so cells match one to one
  second.Place(V(-1, -1, -1), V(0.5, 0.5, 0.5));
  second.Fill(Sphere(V(0, 0, 0), 0.6));
  const GridD& g2 = *second.GetDistanceGrid();
  // The two ends of the mix are the cases where the expected value needs no blend formula: one
  // member alone decides it.
  for (double t : {0.0, 1.0}) {
    SCOPED_TRACE(t);
    CSGoperatorGrid csg;
    csg.SetOperation(CSGoperatorGrid::kBlend);
    csg.SetBlend(t, 0.7, 2);
    csg.SetOffset(0.125);
    csg.SetMembers(&a, &second);
    RunPool(csg, 3);
    const GridD& g = *csg.GetDistanceGrid();
    ASSERT_EQ(g.Resolution(), g2.Resolution());
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          // The second's last layer counts as outside it: its value-range maximum.
          const bool last = i == g.nx - 1 || j == g.ny - 1 || k == g.nz - 1;
          // For a second sample of -0.6 the expected value at t = 1 is -0.6 - 0.125 = -0.725.
          const double b = (last ? g2.maxValue : g2.At(i, j, k)) - 0.125;
          if (t == 0.0)
            ASSERT_EQ(g.At(i, j, k), a.GetDistanceGrid()->At(i, j, k)) << i << " " << j << " " << k;
          else
            ASSERT_NEAR(g.At(i, j, k), b, 1e-12) << i << " " << j << " " << k;
        }
  }
}

TEST_F(Combination, ASecondOfAnotherCellSizeIsResampled) {
  HandVolume coarse;
  // The cells are twice as wide as the first member's 0.125, which forces the resampling that is
  // checked below.
  coarse.Place(V(0, 0, 0), V(1, 1, 1), 0.25);
  coarse.Fill([](const V& p) { return p.x + 0.5 * p.y - 0.25 * p.z + 0.3; });  // exact under interpolation
  CSGoperatorGrid csg;
  csg.SetMembers(&a, &coarse);
  RunPool(csg, 2);
  ASSERT_TRUE(csg.HasState(kStateDataReady));
  EXPECT_TRUE(csg.WasResampled());
  const GridD& g = *csg.GetDistanceGrid();
  EXPECT_EQ(g.placement.cellSize, 0.125f);
  // Only the second reaches (0.75, 0.75, 0.5): an interpolated value of the coarse grid there.
  const VecInt3D c = g.WorldToCell(V(0.75, 0.75, 0.5) - g.placement.scaledOrigin);
  const std::vector<double> coarseCells = Cells(coarse.GetDistanceGrid());
  // The linear function gives 0.75 + 0.375 - 0.125 + 0.3 = 1.3 at this point, within the limits
  // tested next; the outside value, the largest double, would fail them.
  const double v = g.At(c.x, c.y, c.z);
  EXPECT_GE(v, *std::min_element(coarseCells.begin(), coarseCells.end()));
  EXPECT_LE(v, *std::max_element(coarseCells.begin(), coarseCells.end()));
  EXPECT_LT(v, 2.0);
}

TEST_F(Combination, MembersOfOtherKindsLeaveItWithoutData) {
  MultiVolume multi;
  // The same object goes through all the refused pairs and then a valid one, so a refusal must not
  // stick to it.
  CSGoperatorGrid csg;
  csg.SetMembers(&a, &multi);
  RunPool(csg, 1);
  EXPECT_FALSE(csg.HasState(kStateDataReady));
  csg.SetMembers(&multi, &a);
  RunPool(csg, 1);
  EXPECT_FALSE(csg.HasState(kStateDataReady));
  csg.SetMembers(&a, nullptr);
  RunPool(csg, 1);
  EXPECT_FALSE(csg.HasState(kStateDataReady));

  // A surface reconstructor's grid is a member like a distance grid.
  OfferedGrid reconstructor;
  // The offered grid is b's own, so the result must equal a direct combination of a and b, cell
  // for cell.
  reconstructor.offered = b.GetDistanceGrid();
  csg.SetMembers(&a, &reconstructor);
  RunPool(csg, 1);
  ASSERT_TRUE(csg.HasState(kStateDataReady));
  CSGoperatorGrid direct;
  direct.SetMembers(&a, &b);
  RunPool(direct, 1);
  EXPECT_EQ(Cells(csg.GetDistanceGrid()), Cells(direct.GetDistanceGrid()));
}

// Each cell looked up by its position: the first member's sample (the largest double outside
// it) combined with the second's where the second reaches; the blend combines every cell, with
// the second's value-range maximum outside it and on its last layer.
TEST_F(Combination, EveryCellIsTheFirstCombinedWithTheSecondWhereItReaches) {
  // `lastOut`: the grid's last layer counts as outside.
  const auto at = [](const GridD& g, const V& w, double* v, bool lastOut = false) {
    const double c = double(g.placement.cellSize);
    const V r = (w - g.placement.scaledOrigin) * (1.0 / c);
    // Rounding to the nearest index absorbs small errors in the division. With origin -1 and cell
    // 0.125, position -0.5 gives index 4.
    const long i = std::lround(r.x), j = std::lround(r.y), k = std::lround(r.z), cut = lastOut ? 1 : 0;
    // On a miss v stays untouched, so the caller's preset outside value remains in force.
    if (i < 0 || j < 0 || k < 0 || i >= g.nx - cut || j >= g.ny - cut || k >= g.nz - cut) return false;
    *v = g.At(std::int32_t(i), std::int32_t(j), std::int32_t(k));
    return true;
  };
  // 4 and above outside the blend: kind 0 at t = 1.
  for (std::int32_t op : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(op);
    const bool blend = op == CSGoperatorGrid::kBlend;
    CSGoperatorGrid csg;
    csg.SetOperation(op);
    csg.SetBlend(0.3, 0.1, 0);
    csg.SetOffset(0.0625);
    csg.SetMembers(&a, &b);
    RunPool(csg, 3);
    ASSERT_TRUE(csg.HasState(kStateDataReady));
    const GridD& g = *csg.GetDistanceGrid();
    std::int64_t inA = 0, inB = 0;
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          const V w = g.placement.scaledOrigin + V(i, j, k) * double(g.placement.cellSize);
          // These presets stand for outside: the largest double for the first member, the
          // value-range maximum for the second.
          double va = DBL_MAX, vb = b.GetDistanceGrid()->maxValue;
          inA += at(*a.GetDistanceGrid(), w, &va);
          const bool reached = at(*b.GetDistanceGrid(), w, &vb, blend);
          inB += reached;
          const double expected = blend ? csg.Combine(va, vb, 0.3) : reached ? csg.Combine(va, vb, 1.0) : va;
          ASSERT_EQ(g.At(i, j, k), expected) << i << " " << j << " " << k;
        }
    // The counts guard against a run in which the lookups never hit a member and the comparison
    // proves nothing.
    EXPECT_GT(inA, 0);
    EXPECT_GT(inB, 0);
    if (op != CSGoperatorGrid::kIntersection && op != CSGoperatorGrid::kDifference) {
      EXPECT_LT(inA, std::int64_t(g.count)) << "the members' joint box has cells outside the first";
    }
  }
}

TEST_F(Combination, FinishBuildsTheSlabsNoWorkerBuilt) {
  CSGoperatorGrid full;
  full.SetMembers(&a, &b);
  RunPool(full, 3);
  // The grid holds the blend of an earlier step; of the union's three slabs one worker runs.
  CSGoperatorGrid csg;
  // Filling the grid with blend values first makes a slab that nobody rebuilds show up as a
  // difference from the union.
  csg.SetOperation(CSGoperatorGrid::kBlend);
  csg.SetMembers(&a, &b);
  RunPool(csg, 3);
  csg.SetOperation(CSGoperatorGrid::kUnion);
  csg.PrepareForWorkers(3);
  EvaluationThreadData data;
  // Worker 1 builds the middle slab only, which leaves slabs 0 and 2 to Finish.
  data.threadIndex = 1;
  csg.Execute(data);
  csg.Finish();
  EXPECT_EQ(Cells(csg.GetDistanceGrid()), Cells(full.GetDistanceGrid()));
}

TEST_F(Combination, AnyWorkerCountGivesTheSameGrid) {
  for (std::int32_t op : {std::int32_t(CSGoperatorGrid::kUnion), std::int32_t(CSGoperatorGrid::kBlend)}) {
    SCOPED_TRACE(op);
    CSGoperatorGrid csg;
    csg.SetOperation(op);
    csg.SetBlend(0.5, 0.1, 0);
    csg.SetMembers(&a, &b);
    RunPool(csg, 1);
    const std::vector<double> one = Cells(csg.GetDistanceGrid());
    ASSERT_FALSE(one.empty());
    // A NaN is unequal even to itself, so it would make the later grid comparisons fail without
    // telling why.
    for (double d : one) ASSERT_FALSE(std::isnan(d));
    for (LONG workers : {2, 3, 8}) {
      RunPool(csg, workers);
      // The joint box runs from -1 to 1 in z, sixteen cells of 0.125, enough for eight workers to
      // get a slab each.
      EXPECT_EQ(csg.GetSlabCount(), workers);
      EXPECT_EQ(Cells(csg.GetDistanceGrid()), one) << workers;
    }
  }
}

}  // namespace
