#include "channels/grid_cellstates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "solvers/fluid_step_test_owner.h"

namespace {

using namespace fluid_test;
using States = Grid_Cellstates;

constexpr int kN = 10;

// The gas stand-in's grids with a liquid surface of its own, as a liquid solver offers them.
struct LiquidSolver : iFluidStepOwner {
  explicit LiquidSolver(StandInSolver& gas) : gas(gas) {}
  VelocityChannel* GetVelocityChannel() override { return gas.GetVelocityChannel(); }
  GridBoundary* GetGridBoundary() override { return gas.GetGridBoundary(); }
  Grid_VolumeFractions* GetSolidFractions() override { return gas.GetSolidFractions(); }
  ScalarChannelD* GetDivergenceSource() override { return gas.GetDivergenceSource(); }
  const EGrid<double, double>* GetSurfaceGrid() const override { return surface.get(); }

  StandInSolver& gas;
  std::unique_ptr<EGrid<double, double>> surface;
};

// A closed box of kN^3 cells with walls and fractions, and a pool over its cells (border included).
struct Box {
  explicit Box(LONG workers = 3) : s(kN, workers) {
    s.MarkSolids();
    ok = s.ok && pool.Configure(nullptr, VecInt3D(kN, kN, kN), FALSE, {}, {}, workers, TRUE);
  }
  // Prepare, one pass over the pool; false when not ready.
  bool Classify(States& states) {
    states.Prepare(0);
    if (!states.HasState(kStateDataReady)) return false;
    pool.RunOnce(&states);
    return true;
  }
  std::unique_ptr<States> Make(iFluidStepOwner* solver) {
    auto states = std::make_unique<States>(s.host, s.solver->GetScene());
    states->SetSolver(solver);
    return states;
  }

  StandIn s;
  Pool pool;
  bool ok = false;
};

std::vector<unsigned char> Bytes(const Grid<unsigned char>& g) { return std::vector<unsigned char>(g.cells, g.cells + g.count); }

TEST(CellStates, NodeAnswersAndStateGridsFollowTheFaceGrids) {
  Box b;
  ASSERT_TRUE(b.ok);
  auto states = b.Make(b.s.solver.get());
  EXPECT_EQ(states->GetCategory(), kCategoryInternal);
  EXPECT_EQ(states->GetTypeId(), 0);
  EXPECT_FALSE(states->IsSerial());
  EXPECT_FALSE(states->IsIterative());
  ASSERT_TRUE(b.Classify(*states));
  for (int a = 0; a < 3; ++a) {
    const Grid<unsigned char>* g = states->GetStateGrid(a);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->layout, a);
    EXPECT_EQ(g->Resolution(), b.s.Face(a).Resolution());
    EXPECT_EQ(g->GetStorageSize(), g->count + 24);
  }
  // A copy owns its own grids.
  States copy(*states);
  ASSERT_NE(copy.GetStateGrid(0), states->GetStateGrid(0));
  EXPECT_EQ(Bytes(*copy.GetStateGrid(0)), Bytes(*states->GetStateGrid(0)));
  // Reset closes every face; Finish frees the grids.
  states->Reset();
  for (int a = 0; a < 3; ++a)
    for (std::int64_t i = 0; i < states->GetStateGrid(a)->count; ++i) ASSERT_EQ(states->GetStateGrid(a)->cells[i], 1);
  states->Finish();
  for (int a = 0; a < 3; ++a) EXPECT_EQ(states->GetStateGrid(a), nullptr);
}

// Faces of an open box: open interior faces are liquid (0) for a gas; the first layer on every
// axis, the last layer and, along a face's own axis, the last two stay closed, as does a face
// whose open fraction is 0 in open space and a face in a solid.
TEST(CellStates, GasFacesAreOpenFluidOffTheOuterLayersFractionsAndSolids) {
  Box b;
  ASSERT_TRUE(b.ok);
  // A solid ball in one corner of the box and a face closed by its fraction alone.
  b.s.MarkSolids([](const Vec3D<double>& p) {
    const Vec3D<double> d = p - Vec3D<double>(0.3, 0.3, 0.3);
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) - 0.12;
  });
  const_cast<EGrid<float, double>&>(b.s.Open(1)).At(6, 5, 6) = 0.0f;
  auto states = b.Make(b.s.solver.get());
  ASSERT_TRUE(b.Classify(*states));
  struct Case {
    const char* name;
    int axis;
    VecInt3D face;
    unsigned char state;
  };
  const Case cases[] = {
      {"open x face", 0, {5, 5, 5}, 0},
      {"open y face", 1, {5, 5, 5}, 0},
      {"open z face", 2, {5, 5, 5}, 0},
      {"fraction 0 in open space", 1, {6, 5, 6}, 1},
      {"x face in the first x layer", 0, {0, 5, 5}, 1},
      {"x face in the first y layer", 0, {5, 0, 5}, 1},
      {"z face in the first z layer", 2, {5, 5, 0}, 1},
      {"x face in the second-last x layer", 0, {kN - 1, 5, 5}, 1},
      {"x face in the last x layer", 0, {kN, 5, 5}, 1},
      {"x face in the last y layer", 0, {5, kN - 1, 5}, 1},
      {"y face in the second-last y layer", 1, {5, kN - 1, 5}, 1},
      {"z face in the second-last z layer", 2, {5, 5, kN - 1}, 1},
      {"z face in the last x layer", 2, {kN - 1, 5, 5}, 1},
      {"last open x face", 0, {kN - 2, 5, 5}, 0},
      {"x face in the solid ball", 0, {3, 3, 3}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(states->GetStateGrid(c.axis)->At(c.face.x, c.face.y, c.face.z), c.state) << c.name;
  }
  // Without a liquid surface no face is air.
  for (int a = 0; a < 3; ++a) {
    const Grid<unsigned char>& g = *states->GetStateGrid(a);
    for (std::int64_t i = 0; i < g.count; ++i) ASSERT_LE(g.cells[i], 1);
  }
}

TEST(CellStates, LiquidSurfaceAtThreeCellsIsAirJustBelowIsLiquid) {
  Box b;
  ASSERT_TRUE(b.ok);
  LiquidSolver liquid(*b.s.solver);
  const float s = b.s.solver->GetSceneSettings()->cellSize;
  const double limit = 3.0 * static_cast<double>(s);
  struct Case {
    const char* name;
    double surface;
    unsigned char open;
  };
  const Case cases[] = {
      {"exactly three cells", limit, 2},
      {"just below", std::nextafter(limit, 0.0), 0},
      {"inside the liquid", -1.0, 0},
      {"far above", 10.0, 2},
  };
  for (const Case& c : cases) {
    liquid.surface = std::make_unique<EGrid<double, double>>(VecInt3D(kN, kN, kN), Vec3D<double>(1, 1, 1), 0.1f, 60,
                                                              Vec3D<double>());
    liquid.surface->Fill(c.surface);
    auto states = b.Make(&liquid);
    ASSERT_TRUE(b.Classify(*states)) << c.name;
    for (int a = 0; a < 3; ++a) EXPECT_EQ(states->GetStateGrid(a)->At(5, 5, 5), c.open) << c.name << " axis " << a;
    EXPECT_EQ(states->GetStateGrid(0)->At(0, 5, 5), 1) << c.name;
  }
}

TEST(CellStates, NotReadyWithoutSolverSolidsOrMemory) {
  Box b;
  ASSERT_TRUE(b.ok);
  {
    auto states = b.Make(nullptr);
    EXPECT_FALSE(b.Classify(*states));
    for (int a = 0; a < 3; ++a) EXPECT_EQ(states->GetStateGrid(a), nullptr);
    EvaluationThreadData serial;
    states->Execute(serial);  // nothing to classify
  }
  {
    // State grids too large for memory: the ones already made go again.
    EGrid<double, double>& w = b.s.Face(2);
    const std::int32_t nx = w.nx, ny = w.ny;
    w.nx = w.ny = 1 << 22;
    auto states = b.Make(b.s.solver.get());
    const std::size_t live = hostimpl::LiveAllocationCount();
    states->Prepare(0);
    w.nx = nx;
    w.ny = ny;
    EXPECT_FALSE(states->HasState(kStateDataReady));
    for (int a = 0; a < 3; ++a) EXPECT_EQ(states->GetStateGrid(a), nullptr);
    EXPECT_EQ(hostimpl::LiveAllocationCount(), live);
  }
  {
    b.s.solver->boundary.GetLevelSet().FreeData(true);
    auto states = b.Make(b.s.solver.get());
    EXPECT_FALSE(b.Classify(*states));
    for (int a = 0; a < 3; ++a) EXPECT_EQ(states->GetStateGrid(a), nullptr);
  }
}

TEST(CellStates, SameStatesForAnyWorkerCount) {
  std::vector<unsigned char> first[3];
  for (const LONG workers : {1, 2, 3, 8}) {
    Box b(workers);
    ASSERT_TRUE(b.ok);
    b.s.MarkSolids([](const Vec3D<double>& p) {
      const Vec3D<double> d = p - Vec3D<double>(0.5, 0.4, 0.6);
      return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) - 0.2;
    });
    LiquidSolver liquid(*b.s.solver);
    liquid.surface = std::make_unique<EGrid<double, double>>(VecInt3D(kN, kN, kN), Vec3D<double>(1, 1, 1), 0.1f, 60,
                                                              Vec3D<double>());
    for (std::int64_t i = 0; i < liquid.surface->count; ++i) liquid.surface->cells[i] = 0.05 * double(i % 17) - 0.2;
    auto states = b.Make(&liquid);
    ASSERT_TRUE(b.Classify(*states));
    for (int a = 0; a < 3; ++a) {
      const std::vector<unsigned char> bytes = Bytes(*states->GetStateGrid(a));
      if (first[a].empty()) first[a] = bytes;
      EXPECT_EQ(bytes, first[a]) << workers << " workers, axis " << a;
    }
  }
  // All three kinds occur.
  for (unsigned char kind : {0, 1, 2}) EXPECT_NE(std::count(first[0].begin(), first[0].end(), kind), 0) << int(kind);
}

}  // namespace
