#include "core/grid_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/channel.h"
#include "core/frame_failures.h"
#include "core/grid.h"
#include "host/console.h"
#include "host/memory.h"
#include "scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL;
using QUARN_GLOBAL::QUARN_TOLUM::AdmitGrid;
using scene_fixture::SceneFixture;

constexpr std::int64_t kMaxAxis = kMaxGridAxis;
const double kInf = std::numeric_limits<double>::infinity();

// Restores the host's default budget when a test ends.
struct BudgetGuard {
  explicit BudgetGuard(LLONG bytes) { hostimpl::SetMemoryBudget(bytes); }
  ~BudgetGuard() { hostimpl::SetMemoryBudget(0); }
};

TEST(GridBudget, AxisCellsFollowTheCellIndexRuleIn64Bits) {
  struct Case {
    double extent, cell;
    std::int64_t cells;
  };
  const Case cases[] = {
      {1.0, 0.1, 10},
      {0.3, 0.1, 3},  // 2.9999999999999996 cells: the 1e-6 nudge makes it 3, as CellIndex does
      {2147483647.0, 1.0, kMaxAxis},
      {2147483648.0, 1.0, kMaxAxis + 1},  // saturates at kMaxAxis in 32 bits, counted here
      {200.0, 0.001, 200000},
      {1e300, 1e-300, kMaxAxisRequest},
      {kInf, 1.0, kMaxAxisRequest},
      {1.0, 0.0, 0},
      {-5.0, 1.0, 0},
      {std::nan(""), 1.0, 0},
      {1.0, std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(AxisCells(c.extent, c.cell), c.cells) << c.extent << " / " << c.cell;
  // Where a resolution fits 32 bits it is the placement's own.
  for (double extent : {0.0, 0.05, 1.0, 6.4, 640.0})
    EXPECT_EQ(AxisCells(extent, double(0.1f)), std::int64_t(CellIndex(extent / double(0.1f)))) << extent;
}

TEST(GridBudget, CheckedAddRefusesToLeave32Bits) {
  struct Case {
    std::int32_t a, b;
    bool fits;
    std::int32_t sum;
  };
  const Case cases[] = {
      {16, 1, true, 17},
      {INT32_MAX - 1, 1, true, INT32_MAX},
      {INT32_MAX, 1, false, -7},  // resolution + 1 at the saturated resolution
      {INT32_MIN, -1, false, -7},
      {INT32_MIN, INT32_MAX, true, -1},
  };
  for (const Case& c : cases) {
    std::int32_t out = -7;
    EXPECT_EQ(CheckedAdd(c.a, c.b, out), c.fits) << c.a << " + " << c.b;
    EXPECT_EQ(out, c.sum) << c.a << " + " << c.b;
  }
  VecInt3D v{5, 5, 5};
  EXPECT_FALSE(CheckedAdd(VecInt3D{1, INT32_MAX, 1}, VecInt3D{1, 1, 1}, v));
  EXPECT_EQ(v, (VecInt3D{5, 5, 5}));
  EXPECT_TRUE(CheckedAdd(VecInt3D{1, 2, 3}, VecInt3D{1, 1, 1}, v));
  EXPECT_EQ(v, (VecInt3D{2, 3, 4}));
}

TEST(GridBudget, RequestsAreCountedCheckedAndJudgedAgainstTheBudget) {
  struct Case {
    const char* name;
    std::int64_t axis[3];
    std::int64_t cellBytes, grids, budget;
    std::int64_t cells, bytes;
    GridVerdict verdict;
  };
  const std::int64_t big = std::int64_t(1) << 20;
  const Case cases[] = {
      {"a small grid", {16, 16, 16}, 8, 1, 1 << 20, 4096, 32768, GridVerdict::Fits},
      {"exactly the budget", {16, 16, 16}, 8, 1, 32768, 4096, 32768, GridVerdict::Fits},
      {"a byte over the budget", {16, 16, 16}, 8, 1, 32767, 4096, 32768, GridVerdict::OverBudget},
      {"three grids count thrice", {16, 16, 16}, 8, 3, 65536, 4096, 98304, GridVerdict::OverBudget},
      {"an empty axis", {0, 16, 16}, 8, 1, 1, 0, 0, GridVerdict::Fits},
      {"cells past 64 bits", {kMaxAxis, kMaxAxis, kMaxAxis}, 8, 1, INT64_MAX, -1, -1, GridVerdict::OverBudget},
      {"bytes past 64 bits", {big, big, big}, 16, 1, INT64_MAX, std::int64_t(1) << 60, -1, GridVerdict::OverBudget},
      {"an axis past 32 bits", {kMaxAxis + 1, 1, 1}, 8, 1, INT64_MAX, kMaxAxis + 1, (kMaxAxis + 1) * 8,
       GridVerdict::TooManyCells},
      {"a negative axis", {-1, 4, 4}, 8, 1, INT64_MAX, 0, 0, GridVerdict::TooManyCells},
  };
  for (const Case& c : cases) {
    GridRequest r;
    for (int a = 0; a < 3; ++a) r.axis[a] = c.axis[a];
    r.cellBytes = c.cellBytes;
    r.grids = c.grids;
    EXPECT_EQ(r.Cells(), c.cells) << c.name;
    EXPECT_EQ(r.Bytes(), c.bytes) << c.name;
    EXPECT_EQ(JudgeGrid(r, c.budget), c.verdict) << c.name;
  }
  // Cells numbered in 32 bits (a particle sort's keys): one past the last number is too many.
  const GridRequest sort = GridRequestOf(VecInt3D{2048, 1024, 1024}, 0, 0);
  EXPECT_EQ(sort.Describe(), "2048 x 1024 x 1024 cells");
  EXPECT_EQ(JudgeGrid(sort, INT64_MAX), GridVerdict::Fits);
  EXPECT_EQ(JudgeGrid(sort, INT64_MAX, kMaxNumberedCells), GridVerdict::TooManyCells);
  EXPECT_EQ(JudgeGrid(GridRequestOf(VecInt3D{2047, 1024, 1024}, 0, 0), 0, kMaxNumberedCells), GridVerdict::Fits);
}

TEST(GridBudget, RequestsFromBoundsMatchThePlacementAndSeePastItsSaturation) {
  const float cell = 0.1f;
  const Vec3D<double> spacing{0.1, 0.1, 0.1};
  struct Case {
    Vec3D<double> lo, hi;
  };
  const Case ordinary[] = {{{0, 0, 0}, {1.6, 3.2, 0.8}}, {{-3.3, 0.25, 1}, {3.3, 0.25, 7.7}}, {{2, 2, 2}, {1, 1, 1}}};
  for (const Case& c : ordinary) {
    const GridPlacement p = GridPlacementFromBounds(c.lo, c.hi, cell, spacing);
    const GridRequest r = GridRequestFromBounds(c.lo, c.hi, cell, 1, 8);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(r.axis[a], std::max(p.resolution[a], 0) + 1) << a;
  }
  // One far particle: the placement saturates at 2^31 - 1 cells, the request counts the real number.
  const Vec3D<double> lo{0, 0, 0}, hi{1e9, 1, 1};
  EXPECT_EQ(GridPlacementFromBounds(lo, hi, cell, spacing).resolution.x, INT32_MAX);
  const GridRequest far = GridRequestFromBounds(lo, hi, cell, 1, 8);
  EXPECT_EQ(far.axis[0], AxisCells(1e9, double(cell)) + 1);
  EXPECT_FALSE(far.FitsAxes());
  EXPECT_EQ(JudgeGrid(far, INT64_MAX), GridVerdict::TooManyCells);
  // Infinite bounds stay at the request ceiling rather than wrapping with the extra sample.
  EXPECT_EQ(GridRequestFromBounds(Vec3D<double>{-kInf, 0, 0}, hi, cell, 1, 8).axis[0], kMaxAxisRequest);
}

TEST(GridBudget, SizesAreWrittenForPeople) {
  struct Case {
    long double bytes;
    const char* text;
  };
  const Case cases[] = {{0, "0 bytes"},          {512, "512 bytes"},     {1023, "1023 bytes"},
                        {1024, "1.0 KB"},        {1536, "1.5 KB"},       {32768, "32.0 KB"},
                        {3.0L * (1 << 30), "3.0 GB"}, {-5, "0 bytes"}, {std::pow(1024.0L, 9), "1024.0 YB"}};
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << double(c.bytes);
  EXPECT_EQ(GridRequestOf(VecInt3D{16, 16, 16}, 0, 8).Describe(), "16 x 16 x 16 cells (32.0 KB)");
  EXPECT_EQ(GridRequestOf(VecInt3D{15, 15, 15}, 1, 8, 3).Describe(), "16 x 16 x 16 cells, 3 grids (96.0 KB)");
}

TEST(GridBudget, ARefusedGridIsOneLineNamingTheObjectAndAFailureOfItsScene) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("Ball Volume");
  scene_fixture::ProbeObject obj(op, f.scene.get());
  hostimpl::ClearLogs();
  {
    BudgetGuard budget(1 << 20);
    EXPECT_EQ(GeGetMemoryBudget(), 1 << 20);
    EXPECT_TRUE(AdmitGrid(obj, "distance grid", GridRequestOf(VecInt3D{63, 63, 63}, 1, 4)));  // exactly 1 MB
    EXPECT_TRUE(hostimpl::ConsoleLines().empty());
    EXPECT_FALSE(AdmitGrid(obj, "distance grid", GridRequestOf(VecInt3D{63, 63, 63}, 1, 8)));
    EXPECT_FALSE(AdmitGrid(obj, "implicit grid", GridRequestOf(VecInt3D{INT32_MAX, 1, 1}, 1, 8)));
  }
  EXPECT_GT(GeGetMemoryBudget(), 1 << 20);  // the default again
  const std::vector<std::string> said = {
      "Ball Volume: the distance grid of 64 x 64 x 64 cells (2.0 MB) is over the memory budget of 1.0 MB; not "
      "ready this frame",
      "Ball Volume: the implicit grid of 2147483648 x 2 x 2 cells (64.0 GB) is beyond the largest grid (2147483647 "
      "cells a side); not ready this frame"};
  EXPECT_EQ(hostimpl::ConsoleLines(), said);
  EXPECT_EQ(f.scene->GetFailures(), said);
}

// Each refusal's failure says whether memory refused it, whatever its line's words: the budget's and
// the system's are memory's, which a frame run again may pass; a grid beyond the largest and a value
// too large are the scene's own.
TEST(GridBudget, ARefusalsFailureSaysWhetherMemoryRefusedIt) {
  using namespace QUARN_GLOBAL::QUARN_TOLUM;
  const struct {
    const char* name;
    std::function<void(const iBase&)> refuse;
    bool memory;
  } cases[] = {
      {"over the budget",
       [](const iBase& o) {
         BudgetGuard budget(1 << 20);
         AdmitGrid(o, "grid", GridRequestOf(VecInt3D{63, 63, 63}, 1, 8));
       },
       true},
      {"refused by the system",
       [](const iBase& o) { ReportAllocationFailure(o, "grid", GridRequestOf(VecInt3D{9, 9, 9}, 1, 8)); }, true},
      {"scratch over the budget", [](const iBase& o) { ReportScratchRefused(o, "samples", 1 << 20); }, true},
      {"beyond the largest grid",
       [](const iBase& o) { AdmitGrid(o, "grid", GridRequestOf(VecInt3D{INT32_MAX, 1, 1}, 1, 8)); }, false},
      {"a value too large", [](const iBase& o) { ReportValueTooLarge(o, 1010, 1.7e308, "the container"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SceneFixture f;
    scene_fixture::ProbeObject obj(f.AddProbe("Ball Volume"), f.scene.get());
    c.refuse(obj);
    TakeGridBudgetRefusals();
    const std::vector<Scene::Failure> failures = f.scene->GetFailuresWithKinds();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].memory, c.memory) << failures[0].line;
    EXPECT_EQ(f.scene->MemoryFailed(), c.memory);
  }
}

// Cells up to the largest extent leave the largest storable grid, placed a whole grid below the
// origin, with a finite size, scale and far corner.
TEST(GridBudget, TheLargestCellExtentKeepsTheLargestGridFinite) {
  const double size = double(kMaxGridAxis) * kLargestCellExtent;
  GridSpace s;
  s.Setup(VecInt3D{INT32_MAX, 1, 1}, Vec3D<double>{size, kLargestCellExtent, kLargestCellExtent}, 1.0f,
          Vec3D<double>{-size, 0, 0});
  for (double v : {s.size.x, s.worldMax.x, s.origin.x, s.scaledOrigin.x, s.scaledMax.x}) EXPECT_TRUE(std::isfinite(v));
  EXPECT_GT(s.extentOverSize.x, 0.0);
  EXPECT_FALSE(RealFits(kLargestCellExtent * 2, 0, kLargestCellExtent));
  EXPECT_FALSE(RealFits(std::nan(""), -kInf, kInf));
}

TEST(GridBudget, AValueTooLargeIsOneLineNamingTheObjectAndTheParameterAndAFailureOfItsScene) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("Liquid");
  scene_fixture::ProbeObject obj(op, f.scene.get());
  hostimpl::ClearLogs();
  QUARN_TOLUM::ReportValueTooLarge(obj, 1010, 1.7e308, "the container");
  // The probe's type has no description: the parameter goes by its id alone.
  const std::vector<std::string> said = {
      "Liquid: parameter (1010): 1.7e+308 makes the container too large; not ready this frame"};
  EXPECT_EQ(hostimpl::ConsoleLines(), said);
  EXPECT_EQ(f.scene->GetFailures(), said);
}

TEST(GridBudget, AChannelFitToAFarBoxIsRefusedAndKeepsItsGrid) {
  // A box one far particle spans: the fit counts past the saturated resolution instead of adding
  // the stagger to 2^31 - 1, and the channel is not ready rather than allocating.
  SceneFixture f;
  QUARN_GLOBAL::QUARN_TOLUM::ScalarGridChannel<double, EGrid<double, double>> channel(f.AddNode(Onull, "Smoke"),
                                                                                     f.scene.get());
  f.scene->UpdateDomain(100.0, 1.0, 0.1);
  hostimpl::ClearLogs();
  ASSERT_TRUE(channel.FitToBounds(Vec3D<double>{0, 0, 0}, Vec3D<double>{1.6, 1.6, 1.6}));
  ASSERT_NE(channel.GetGrid(0), nullptr);
  EXPECT_EQ(channel.GetGrid(0)->Resolution(), (VecInt3D{16, 16, 16}));
  for (const double far : {1e9, 1e300, kInf}) {
    EXPECT_FALSE(channel.FitToBounds(Vec3D<double>{0, 0, 0}, Vec3D<double>{far, 1.6, 1.6})) << far;
    ASSERT_NE(channel.GetGrid(0), nullptr);
    EXPECT_EQ(channel.GetGrid(0)->Resolution(), (VecInt3D{16, 16, 16})) << far;
  }
  ASSERT_EQ(f.scene->GetFailures().size(), 3u);
  EXPECT_EQ(f.scene->GetFailures()[0].rfind("Smoke: the grid of ", 0), 0u) << f.scene->GetFailures()[0];
  EXPECT_NE(f.scene->GetFailures()[0].find("is beyond the largest grid"), std::string::npos);
}

}  // namespace

namespace {

// Grids that each fit the budget count against it together: the one that does not fit beside the
// others is not made, and says so; a grid that shrinks, is copied over or goes gives its room back.
// Without a budget the host set, the account refuses nothing.
TEST(GridBudget, TheRunsGridsShareOneBudget) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("Ball Volume");
  scene_fixture::ProbeObject obj(op, f.scene.get());
  using Grid = EGrid<double, double>;
  const VecInt3D res{40, 40, 40};  // 500 KB of doubles
  const LLONG kGrid = 40 * 40 * 40 * 8;
  const GridRequest request = GridRequestOf(res, 0, 8);
  auto make = [&] { return Grid::Create(res, Vec3D<double>{4, 4, 4}, 0.1f, 60, Vec3D<double>()); };
  {
    // What the process holds already (particle blocks of earlier tests) stays out of the test's room.
    const LLONG before = GeMemoryBudgetInUse();
    BudgetGuard budget(before + (LLONG(1) << 20));
    hostimpl::ClearLogs();
    QUARN_GLOBAL::QUARN_TOLUM::TakeGridBudgetRefusals();  // earlier tests'
    ASSERT_TRUE(AdmitGrid(obj, "grid", request));
    Grid* a = make();
    ASSERT_NE(a, nullptr);
    Grid* b = make();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GeMemoryBudgetInUse(), before + 2 * kGrid);
    // The third request is within the budget alone, not beside the other two.
    EXPECT_TRUE(AdmitGrid(obj, "grid", request));
    Grid* c = make();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(GeMemoryBudgetInUse(), before + 2 * kGrid);
    // The refusal waits for the frame to end on, whether or not its owner says it.
    const QUARN_GLOBAL::QUARN_TOLUM::GridBudgetRefusals refused = QUARN_GLOBAL::QUARN_TOLUM::TakeGridBudgetRefusals();
    EXPECT_EQ(refused.count, 1u);
    EXPECT_EQ(refused.cells, 40 * 40 * 40);
    EXPECT_EQ(refused.bytes, kGrid);
    EXPECT_EQ(refused.held, before + 2 * kGrid);
    EXPECT_EQ(QUARN_GLOBAL::QUARN_TOLUM::TakeGridBudgetRefusals().count, 0u);
    QUARN_GLOBAL::QUARN_TOLUM::ReportAllocationFailure(obj, "grid", request);
    EXPECT_EQ(hostimpl::ConsoleLines(),
              std::vector<std::string>{"Ball Volume: the grid of 40 x 40 x 40 cells (500.0 KB) does not fit in the "
                                       "memory budget of " +
                                       FormatBytes((long double)(before + (LLONG(1) << 20))) + " beside the " +
                                       FormatBytes((long double)(before + 2 * kGrid)) +
                                       " the run's grids and particles hold; not ready this frame"});
    // A clone counts as well, and so does a copy, whose new cells are had before the old go.
    EXPECT_EQ(Grid::Clone(*a), nullptr);
    EXPECT_FALSE(CopyGrid(b, a));
    EXPECT_EQ(GeMemoryBudgetInUse(), before + 2 * kGrid);
    // A freed grid gives all of its share back, one placed anew at half the cells the rest.
    gDelete(a);
    EXPECT_EQ(GeMemoryBudgetInUse(), before + kGrid);
    ASSERT_TRUE(ReallocateGrid(b, 0.0, VecInt3D{20, 40, 40}, Vec3D<double>{2, 4, 4}, 0.1f, Vec3D<double>()));
    EXPECT_EQ(GeMemoryBudgetInUse(), before + kGrid / 2);
    c = make();
    ASSERT_NE(c, nullptr);
    gDelete(b);
    gDelete(c);
    EXPECT_EQ(GeMemoryBudgetInUse(), before);
  }
  // No budget set: with the account already past the default budget, grids are still made, and a
  // failed allocation is never blamed on the budget.
  const LLONG all = GeGetMemoryBudget();
  ASSERT_TRUE(GeReserveMemoryBudget(all));
  QUARN_GLOBAL::QUARN_TOLUM::TakeGridBudgetRefusals();
  Grid* d = make();
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(QUARN_GLOBAL::QUARN_TOLUM::TakeGridBudgetRefusals().count, 0u);
  gDelete(d);
  hostimpl::ClearLogs();
  QUARN_GLOBAL::QUARN_TOLUM::ReportAllocationFailure(obj, "grid", request);
  EXPECT_EQ(hostimpl::ConsoleLines(),
            std::vector<std::string>{
                "Ball Volume: the grid of 40 x 40 x 40 cells (500.0 KB) could not be allocated: memory ran out; "
                "not ready this frame"});
  GeReleaseMemoryBudget(all);
}

}  // namespace
