/*
 * Checks resampling first on the calling thread, then on host workers. The early tests use small
 * grids whose results can be worked out by hand: direct copies, combine operations and
 * interpolation on equal and on shifted placements. The threaded tests take a run with one slab as
 * the reference and demand the same bytes for other slab and worker counts, then check what a stop
 * leaves in the target. The grids come from Create and are released with gDelete at the end of
 * each test, while the CPU count and held keys are host state that the fixture resets.
 */
#include "core/grid_resamplers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "core/grid_sampling.h"
#include "host/host.h"

namespace QUARN_GLOBAL {
namespace {

using G = EGrid<double, double>;
using V = Vec3D<double>;

// A cube of n cells a side with spacing 0.25. The origin is given in cells, so -1.0 starts the
// grid one cell before the world origin, at -0.25.
G* MakeGrid(std::int32_t n, double originCells, std::int32_t layout = 60) {
  const double h = 0.25;
  return G::Create(VecInt3D{n, n, n}, V{n * h, n * h, n * h}, 0.25f, layout,
                   V{originCells * h, originCells * h, originCells * h});
}

// Each value spells its own index, so a wrong offset shows at once: cell (3, 2, 1) holds 3 + 200 +
// 10000 = 10203. The values are whole numbers small enough for float to hold exactly at the sizes
// used here.
template <class Grid>
void Numbered(Grid& g) {
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i) g.At(i, j, k) = i + 100.0 * j + 10000.0 * k;
}

// Runs every slab of a set-up resampler, one after another.
template <class R>
bool RunAllSlabs(R& r) {
  // Resample stands to the left of && so that a failed slab does not keep the later ones from
  // running.
  bool ok = true;
  for (std::int32_t w = 0; w < r.SlabCount(); ++w) ok = r.Resample(GridResampler_ThreadData{nullptr, w}) && ok;
  return ok;
}

TEST(EGridResampler, DirectCopyIntoALargerPlacement) {
  G* src = MakeGrid(10, 0.0);
  G* dst = MakeGrid(12, -1.0);
  Numbered(*src);
  dst->Fill(-5.0);
  EGridResampler r;
  // The target starts one cell earlier than the source, so target cell 1 lies on source cell 0,
  // which is the offset of -1. Target cells 0 and 11 have no source cell and must keep their fill.
  ASSERT_TRUE(r.Setup(src, dst, true, 0, 0, VecInt3D{-1, -1, -1}, true));
  ASSERT_TRUE(r.ResampleRange(VecInt3D{1, 1, 1}, VecInt3D{11, 11, 11}, nullptr));
  EXPECT_EQ(dst->At(1, 1, 1), src->At(0, 0, 0));
  EXPECT_EQ(dst->At(10, 10, 10), src->At(9, 9, 9));
  EXPECT_EQ(dst->At(0, 5, 5), -5.0);
  EXPECT_EQ(dst->At(11, 5, 5), -5.0);

  // A range that would reach past either grid is clipped, never followed.
  dst->Fill(-5.0);
  // The x range -4..40 is cut to 1..11, the y and z ranges 0..12 likewise.
  ASSERT_TRUE(r.ResampleRange(VecInt3D{-4, 0, 0}, VecInt3D{40, 12, 12}, nullptr));
  EXPECT_EQ(dst->At(0, 5, 5), -5.0);
  EXPECT_EQ(dst->At(10, 10, 10), src->At(9, 9, 9));

  EXPECT_TRUE(ResampleGrid(src, dst, VecInt3D{1, 1, 1}, VecInt3D{3, 3, 3}, VecInt3D{-1, -1, -1}, nullptr));
  EXPECT_FALSE(ResampleGrid(nullptr, dst, VecInt3D{}, VecInt3D{}, VecInt3D{}, nullptr));
  EGridResampler missing;
  EXPECT_FALSE(missing.Setup(src, nullptr, true, 0, 0, VecInt3D{}, true));
  // Resample tests for missing grids before it looks at the slab index; the other way round, this
  // would give the true of a worker without a slab.
  EXPECT_FALSE(missing.Resample(GridResampler_ThreadData{}));
  gDelete(src);
  gDelete(dst);
}

// Runs each operation through both the direct and the interpolating path. The grids share one
// placement, so the interpolated value is the source sample itself and both paths must agree.
TEST(EGridResampler, CombineOperations) {
  struct Case {
    std::int32_t op;
    double target, source, want;
  } cases[] = {
      {RESAMPLE_REPLACE, 5.0, 3.0, 3.0}, {RESAMPLE_MAX, 5.0, 3.0, 5.0}, {RESAMPLE_MAX, 5.0, 7.0, 7.0},
      {RESAMPLE_MIN, 5.0, 3.0, 3.0},     {RESAMPLE_MIN, 5.0, 7.0, 5.0}, {RESAMPLE_NORMALISE, 0.0, 4.0, 0.5},
      {RESAMPLE_SCALE, 0.0, 0.5, 7.0},   {99, 5.0, 3.0, 3.0},
  };
  for (const Case& c : cases) {
    G* src = MakeGrid(4, 0.0);
    G* dst = MakeGrid(4, 0.0);
    src->Fill(c.source);
    // These bounds give the expected values: normalising 4 is (4 - 2) / 4 = 0.5, and scaling 0.5
    // by the target's 12 and 1 is 0.5 * 12 + 1 = 7. Operation 99 is in no enum and must act as a
    // plain replace.
    src->minValue = 2.0;
    src->maxValue = 4.0;
    dst->Fill(c.target);
    dst->minValue = 1.0;
    dst->maxValue = 12.0;
    for (bool direct : {true, false}) {
      // Filled again for each path, because minimum and maximum read the old cell and would
      // otherwise start from the first path's result.
      dst->Fill(c.target);
      EGridResampler r;
      ASSERT_TRUE(r.Setup(src, dst, direct, 0, c.op, VecInt3D{}, true));
      ASSERT_TRUE(RunAllSlabs(r));
      EXPECT_DOUBLE_EQ(dst->At(2, 1, 3), c.want) << c.op << (direct ? " direct" : " interpolated");
    }
    gDelete(src);
    gDelete(dst);
  }
}

TEST(EGridResampler, NormaliseByAZeroMaximumOnlyShifts) {
  G* src = MakeGrid(3, 0.0);
  G* dst = MakeGrid(3, 0.0);
  src->Fill(4.0);
  src->minValue = 1.0;
  src->maxValue = 0.0;
  EGridResampler r;
  ASSERT_TRUE(r.Setup(src, dst, true, 0, RESAMPLE_NORMALISE, VecInt3D{}, true));
  ASSERT_TRUE(RunAllSlabs(r));
  // 4 - 1 = 3, with no division.
  EXPECT_EQ(dst->At(1, 1, 1), 3.0);
  gDelete(src);
  gDelete(dst);
}

TEST(EGridResampler, InterpolatingOntoTheSamePlacementReproduces) {
  for (std::int32_t layout : {60, 14}) {
    G* src = MakeGrid(9, 1.0, layout);
    G* dst = MakeGrid(9, 1.0, layout);
    Numbered(*src);
    // On equal placements every sample coordinate is a whole number, where these four modes return
    // the sample itself. Mode 4 does not belong here: its weights at an inner sample are 1/8, 3/4,
    // 1/8, and at the first sample it averages the first two.
    for (std::int32_t mode : {0, 1, 2, 3}) {
      dst->Fill(0.0);
      EGridResampler r;
      ASSERT_TRUE(r.Setup(src, dst, false, mode, 0, VecInt3D{}, true));
      ASSERT_TRUE(RunAllSlabs(r));
      for (std::int64_t c = 0; c < src->count; ++c)
        ASSERT_NEAR(dst->cells[c], src->cells[c], 1e-9) << "layout " << layout << " mode " << mode << " cell " << c;
    }
    gDelete(src);
    gDelete(dst);
  }
}

TEST(EGridResampler, InterpolatesAcrossPlacements) {
  // A linear field sampled onto a finer, shifted grid inside the source keeps being linear.
  G* src = MakeGrid(8, 0.0);
  const double h = 0.25;
  for (std::int32_t k = 0; k < 8; ++k)
    for (std::int32_t j = 0; j < 8; ++j)
      for (std::int32_t i = 0; i < 8; ++i) src->At(i, j, k) = (i + 0.5) * h + 2.0 * (j + 0.5) * h - (k + 0.5) * h;
  // The target spans 0.5 to 1.25 inside a source that spans 0 to 2. Its samples fall at source
  // coordinates 1.75 to 4.25, clear of the border clamping that would bend the linear field.
  G* dst = G::Create(VecInt3D{6, 6, 6}, V{0.75, 0.75, 0.75}, 0.125f, 60, V{0.5, 0.5, 0.5});
  EGridResampler r;
  ASSERT_TRUE(r.Setup(src, dst, false, 0, 0, VecInt3D{}, false));
  ASSERT_TRUE(RunAllSlabs(r));
  auto world = [](std::int32_t i) { return 0.5 + (i + 0.5) * 0.125; };
  EXPECT_NEAR(dst->At(2, 3, 1), world(2) + 2.0 * world(3) - world(1), 1e-12);
  EXPECT_EQ(dst->At(0, 0, 0), 0.0);  // border excluded by the split
  gDelete(src);
  gDelete(dst);
}

TEST(EGridfResampler, FloatGridsComputeInDouble) {
  using F = EGrid<float, double>;
  F* src = F::Create(VecInt3D{5, 5, 5}, V{1.25, 1.25, 1.25}, 0.25f, 60, V{});
  F* dst = F::Create(VecInt3D{5, 5, 5}, V{1.25, 1.25, 1.25}, 0.25f, 60, V{});
  Numbered(*src);
  EGridfResampler r(2);
  EXPECT_EQ(r.mode, 2);
  // Setup overwrites the mode given to the constructor, so it has to be passed again.
  ASSERT_TRUE(r.Setup(src, dst, false, 2, 0, VecInt3D{}, true));
  ASSERT_TRUE(RunAllSlabs(r));
  // Exact equality holds because the coordinates are whole numbers, where the cubic weights are
  // exactly 0, 1, 0, 0.
  EXPECT_EQ(dst->At(3, 2, 1), src->At(3, 2, 1));
  gDelete(src);
  gDelete(dst);
}

// Values without a pattern the samplers could smooth away.
template <class Grid>
void Scrambled(Grid& g, std::uint32_t seed) {
  for (std::int64_t c = 0; c < g.count; ++c) {
    // Unsigned arithmetic wraps, so a seed gives the same sequence on every run. The upper 24 bits
    // scaled by 2^-24 lie in [0, 1), which makes the values run from -5 up to but not including 5.
    seed = seed * 1664525u + 1013904223u;
    // The unary plus turns the cell reference into a plain value, so decltype names the cell type
    // and not a reference to it.
    g.cells[c] = static_cast<decltype(+g.cells[0])>((seed >> 8) * (1.0 / 16777216.0) * 10.0 - 5.0);
  }
}

// A stop test that answers true from its n-th question on.
class StopAfter : public C4DThread {
 public:
  explicit StopAfter(int n) : n_(n) {}
  // The count is never reset, so each pass needs a new object.
  Bool TestDBreak() override { return ++asked_ >= n_; }
  void Main() override {}
  const CHAR* GetThreadName() override { return "Stop After"; }

 private:
  int n_;
  std::atomic<int> asked_{0};
};

struct ThreadedResampling : ::testing::Test {
  void TearDown() override {
    // CPU count and held keys outlive a test, and TearDown also runs when an ASSERT leaves the
    // test early.
    hostimpl::SetCPUCount(0);
    hostimpl::ReleaseAllInput();
  }
};

// One set-up: the resampler's arguments beside the grids.
struct Job {
  const char* what;
  bool direct;
  std::int32_t mode, op;
  VecInt3D offset;
  bool border;
};

const Job kJobs[] = {
    {"trilinear", false, 0, RESAMPLE_REPLACE, VecInt3D{}, true},
    {"cosine", false, 1, RESAMPLE_REPLACE, VecInt3D{}, true},
    {"cubic", false, 2, RESAMPLE_REPLACE, VecInt3D{}, true},
    {"monotone", false, 3, RESAMPLE_MAX, VecInt3D{}, true},
    {"quadratic", false, 4, RESAMPLE_MIN, VecInt3D{1, 0, 2}, false},
    {"direct copy", true, 0, RESAMPLE_REPLACE, VecInt3D{1, 1, 1}, true},
    {"direct max", true, 0, RESAMPLE_MAX, VecInt3D{0, 2, 1}, false},
};

// Compares every threaded run with one serial pass, byte for byte and without a tolerance. That
// can hold because InterpolateRange works out each position from the absolute cell index, not by
// adding up steps from the start of a slab.
template <class GridT, class R>
void ExpectThreadCountIndependence() {
  using V3 = Vec3D<double>;
  // The target is finer than the source and shifted, so that every sample interpolates.
  GridT* src = GridT::Create(VecInt3D{9, 10, 11}, V3{2.25, 2.5, 2.75}, 0.25f, 60, V3{});
  GridT* dst = GridT::Create(VecInt3D{12, 9, 13}, V3{2.04, 1.53, 2.21}, 0.17f, 60, V3{0.1, 0.3, 0.2});
  ASSERT_TRUE(src && dst);
  Scrambled(*src, 7);
  GridT* before = GridT::Create(dst->Resolution(), V3{2.04, 1.53, 2.21}, 0.17f, 60, V3{0.1, 0.3, 0.2});
  ASSERT_TRUE(before);
  // The target starts from scrambled values so that the minimum and maximum jobs have old cells to
  // compete with; each run begins from this same copy.
  Scrambled(*before, 11);
  const std::size_t bytes = static_cast<std::size_t>(dst->count) * sizeof(dst->cells[0]);

  for (const Job& j : kJobs) {
    // One thread, one slab, on the calling thread.
    hostimpl::SetCPUCount(1);
    std::memcpy(dst->cells, before->cells, bytes);
    R serial;
    ASSERT_TRUE(serial.Setup(src, dst, j.direct, j.mode, j.op, j.offset, j.border)) << j.what;
    ASSERT_EQ(serial.SlabCount(), 1);
    ASSERT_TRUE(serial.Resample(GridResampler_ThreadData{nullptr, 0})) << j.what;
    GridT* want = GridT::Create(dst->Resolution(), V3{2.04, 1.53, 2.21}, 0.17f, 60, V3{0.1, 0.3, 0.2});
    ASSERT_TRUE(want);
    std::memcpy(want->cells, dst->cells, bytes);
    // Guards the comparison below: a job that left the target alone would match at any worker
    // count.
    ASSERT_NE(std::memcmp(want->cells, before->cells, bytes), 0) << j.what << ": the job changes nothing";

    for (LONG cpus : {1, 2, 3, 8}) {
      // Covers more workers than slabs, which RunThreaded cuts down, and fewer, where one worker
      // takes several: 8 slabs on 3 workers give slabs 0, 3, 6 to one of them.
      for (LONG workers : {1, 2, 3, 8}) {
        const std::string what = std::string(j.what) + ", " + std::to_string(cpus) + " slabs, " +
                                  std::to_string(workers) + " workers";
        hostimpl::SetCPUCount(cpus);
        std::memcpy(dst->cells, before->cells, bytes);
        R r;
        ASSERT_TRUE(r.Setup(src, dst, j.direct, j.mode, j.op, j.offset, j.border)) << what;
        // The target has 13 layers in z, 11 without the border, enough for 8 slabs.
        EXPECT_EQ(r.SlabCount(), cpus) << what;
        ASSERT_TRUE(r.RunThreaded(workers)) << what;
        EXPECT_EQ(std::memcmp(dst->cells, want->cells, bytes), 0) << what;
      }
    }
    gDelete(want);
  }
  gDelete(src);
  gDelete(dst);
  gDelete(before);
}

TEST_F(ThreadedResampling, DoubleGridsDoNotDependOnTheThreadCount) {
  ExpectThreadCountIndependence<EGrid<double, double>, EGridResampler>();
}

TEST_F(ThreadedResampling, FloatGridsDoNotDependOnTheThreadCount) {
  ExpectThreadCountIndependence<EGrid<float, double>, EGridfResampler>();
}

TEST_F(ThreadedResampling, AStopBeforeTheFirstLayerLeavesTheTargetUntouched) {
  G* src = MakeGrid(8, 0.0);
  G* dst = MakeGrid(8, 0.0);
  Numbered(*src);
  BaseThread stopped;  // the caller's own thread, asked to end
  stopped.End(FALSE);
  struct Case {
    const char* what;
    bool direct;
    bool escape;
    BaseThread* caller;
  } cases[] = {
      {"direct, caller stopped", true, false, &stopped},
      {"interpolated, caller stopped", false, false, &stopped},
      {"direct, Escape held", true, true, nullptr},
      {"interpolated, Escape held", false, true, nullptr},
  };
  hostimpl::SetCPUCount(4);
  for (const Case& c : cases) {
    dst->Fill(-5.0);
    if (c.escape) hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE, TRUE);
    EGridResampler r;
    ASSERT_TRUE(r.Setup(src, dst, c.direct, 0, 0, VecInt3D{}, true)) << c.what;
    EXPECT_FALSE(r.RunThreaded(3, c.caller)) << c.what;
    // The range calls look only at the thread they are handed, so the Escape cases, which have
    // none, would run them to the end.
    if (c.caller) {
      EXPECT_FALSE(r.ResampleRange(VecInt3D{}, VecInt3D{8, 8, 8}, c.caller)) << c.what;
      EXPECT_FALSE(r.InterpolateRange(VecInt3D{}, VecInt3D{8, 8, 8}, c.caller)) << c.what;
      EXPECT_FALSE(r.Resample(GridResampler_ThreadData{c.caller, 1})) << c.what;
    }
    hostimpl::ReleaseAllInput();
    int changed = 0;
    // The source holds no negative value, so a cell that was written cannot still read -5.
    for (std::int64_t i = 0; i < dst->count; ++i) changed += dst->cells[i] != -5.0;
    EXPECT_EQ(changed, 0) << c.what;
  }
  gDelete(src);
  gDelete(dst);
}

TEST_F(ThreadedResampling, AStopBetweenLayersKeepsTheLayersDone) {
  G* src = MakeGrid(6, 0.0);
  G* dst = MakeGrid(6, 0.0);
  Numbered(*src);
  for (bool direct : {true, false}) {
    dst->Fill(-5.0);
    // The stop is asked before each layer. Questions one and two, for layers 0 and 1, answer false
    // and the third answers true, so layers 2 to 5 keep the fill.
    StopAfter third(3);
    EGridResampler r;
    ASSERT_TRUE(r.Setup(src, dst, direct, 0, 0, VecInt3D{}, true));
    EXPECT_FALSE(direct ? r.ResampleRange(VecInt3D{}, VecInt3D{6, 6, 6}, third.Get())
                        : r.InterpolateRange(VecInt3D{}, VecInt3D{6, 6, 6}, third.Get()));
    for (std::int32_t k = 0; k < 6; ++k)
      EXPECT_EQ(dst->At(2, 3, k), k < 2 ? src->At(2, 3, k) : -5.0) << (direct ? "direct " : "interpolated ") << k;
  }
  gDelete(src);
  gDelete(dst);
}

TEST_F(ThreadedResampling, NothingRunsWithoutSetup) {
  EGridResampler fresh;
  EXPECT_FALSE(fresh.RunThreaded(4));
  G* src = MakeGrid(4, 0.0);
  G* dst = MakeGrid(4, 0.0);
  EGridResampler r;
  ASSERT_TRUE(r.Setup(src, dst, true, 0, 0, VecInt3D{}, true));
  // Counts outside 1 .. 64 are cut, never refused.
  EXPECT_TRUE(r.RunThreaded(0));
  EXPECT_TRUE(r.RunThreaded(1000));
  // r still points at both grids from the Setup above; the slab count reset by this failed call is
  // what makes the next run refuse.
  EXPECT_FALSE(r.Setup(nullptr, dst, true, 0, 0, VecInt3D{}, true));
  EXPECT_FALSE(r.RunThreaded(2)) << "a failed set-up runs nothing";
  gDelete(src);
  gDelete(dst);
}

// The worker is never started and has no job: the held key alone must make its stop test true.
TEST(AnyThread, NamedAndBrokenByEscape) {
  AnyThread<GridResampler_ThreadData> worker;
  EXPECT_STREQ(worker.GetThreadName(), "Any Thread");
  EXPECT_FALSE(worker.TestBreak());
  hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE, TRUE);
  EXPECT_TRUE(worker.TestBreak());
  hostimpl::ReleaseAllInput();
}

}  // namespace
}  // namespace QUARN_GLOBAL
