// The swirling force on the stand-in gas solver's face velocities, built by a scene from host
// nodes under the real plug-in ids, and run through the grid-force cell pass on real workers.
#include "forces/force_swirling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/worker_threads.h"
#include "forces/grid_force_cells.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kSwirlingNode = 1300016;
constexpr std::int32_t kN = 12;  // cells a side
constexpr double kStep = 0.04;

std::vector<EngineClassRow> SwirlingRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kSwirlingNode, MakeEngineObject<Force_Swirling>});
  return rows;
}

// A face value from the face's indices.
using FaceField = std::function<double(std::int32_t, std::int32_t, std::int32_t)>;

struct SwirlScene {
  SwirlScene() : rows(SwirlingRows()), scene(rows, kStep) {
    node = scene.Add(kSwirlingNode, "swirling");
    solver = scene.AddSolver("gas");
  }
  void Build(LONG threads = 1) {
    scene.scene->SetThreads(threads);
    scene.Build();
    F().SetInput(Velocity());
  }
  Force_Swirling& F() { return *scene.As<Force_Swirling>(node); }
  VelocityChannel* Velocity() { return scene.Solver(solver)->GetVelocityChannel(); }
  void SetFaces(const FaceField& u, const FaceField& v, const FaceField& w) {
    const FaceField* f[3] = {&u, &v, &w};
    for (int c = 0; c < 3; ++c) FillGrid(*Velocity()->GetGrid(c), *f[c]);
  }
  // Prepare, one cell record at p, Finish.
  V At(const V& p, double weight = 1.0) {
    F().Prepare(0);
    ForceEvaluationRecord r = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
    r.cell.position = p;
    r.cell.weight = weight;
    F().Execute(r);
    F().Finish();
    return r.cell.accumulator;
  }
  static V Centre(std::int32_t i, std::int32_t j, std::int32_t k) {
    return V{(i + 0.5) * kCell, (j + 0.5) * kCell, (k + 0.5) * kCell};
  }

  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* solver = nullptr;
};

// The grid-force stage's cell pass on `workers` pool workers; the three force grids.
struct CellPassRunner {
  GridForceCells pass;
  void Execute(QUARN_TOLUM::MPdata& slab) { EvaluateGridForceCells(pass, slab, slab.slabStart, slab.slabEnd); }
};

std::vector<std::vector<double>> RunCellPass(std::vector<iObject*> forces, LONG workers) {
  const VecInt3D n{kN, kN, kN};
  DGrid force[3] = {DGrid(n, V{1.2, 1.2, 1.2}, 0.1f, 60, {}), DGrid(n, V{1.2, 1.2, 1.2}, 0.1f, 60, {}),
                    DGrid(n, V{1.2, 1.2, 1.2}, 0.1f, 60, {})};
  CellPassRunner runner;
  runner.pass.forces = &forces;
  runner.pass.resolution = n;
  runner.pass.cellSize = kCell;
  for (int a = 0; a < 3; ++a) runner.pass.force[a] = &force[a];
  for (iObject* f : forces) f->Prepare(0);
  ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<CellPassRunner>, QUARN_TOLUM::MPdata> pool;
  EXPECT_TRUE(pool.Configure(&runner, n, FALSE, VecInt3D(), VecInt3D(), workers, FALSE));
  EXPECT_TRUE(pool.StartAndWait());
  for (iObject* f : forces) f->Finish();
  return {Cells(force[0]), Cells(force[1]), Cells(force[2])};
}

// u = y^2 along x: vorticity -2y along z, its magnitude growing with y.
double Shear(std::int32_t, std::int32_t j, std::int32_t) {
  const double y = (j + 0.5) * kCell;
  return y * y;
}
// A whole-domain rigid rotation about z in whole numbers, so that every cell's curl has the same
// bits.
double SpinU(std::int32_t, std::int32_t j, std::int32_t) { return -(j - 6.0); }
double SpinV(std::int32_t i, std::int32_t, std::int32_t) { return i - 6.0; }
double Zero(std::int32_t, std::int32_t, std::int32_t) { return 0.0; }
double One(std::int32_t, std::int32_t, std::int32_t) { return 1.0; }

TEST(ForceSwirling, IdentityAndStoredStrength) {
  struct Case {
    const char* name;
    bool setStrength, flow;
    double expected;
  };
  const Case cases[] = {
      {"engine default: off", false, false, 0.0},
      {"plain: 1.0 stores 0.2", true, false, 0.2},
      {"flow mode: 1.0 stores 1.0", true, true, 1.0},
  };
  for (const Case& c : cases) {
    SwirlScene s;
    if (c.setStrength) hostkit::SetParam(s.node, Force_Swirling::kParamStrength, GeData(1.0));
    hostkit::SetParam(s.node, Force_Swirling::kParamFlow, GeData(c.flow ? TRUE : FALSE));
    s.Build();
    Force_Swirling& f = s.F();
    EXPECT_EQ(f.GetTypeId(), 37);
    EXPECT_EQ(f.GetCategory(), kCategoryForce);
    ULONG flags = 0;
    f.GetDataFlags(flags);
    EXPECT_EQ(flags, 0x40u);
    EXPECT_EQ(f.GetStageMask(), 0u);
    EXPECT_DOUBLE_EQ(f.GetStrength(), c.expected) << c.name;
    f.Prepare(0);
    EXPECT_EQ(f.HasState(kStateDataReady), c.expected > 0.0) << c.name;
    f.Finish();
    // Work grids only where there was work; kept for the next step.
    EXPECT_EQ(f.GetMagnitudeGrid() != nullptr, c.expected > 0.0) << c.name;
  }
}

// Fields that must receive nothing, checked on every cell whose stencil stays among computed
// cells; and the shear's push along N x w against its value by hand.
TEST(ForceSwirling, FieldCases) {
  struct Case {
    const char* name;
    FaceField u, v, w;
    bool subtractMean, flow;
    bool shearValue;  // else nothing anywhere
  };
  const Case cases[] = {
      {"uniform flow", One, One, One, true, false, false},
      {"flat magnitude (rigid rotation, mean kept)", SpinU, SpinV, Zero, false, false, false},
      {"rigid rotation less its mean", SpinU, SpinV, Zero, true, false, false},
      {"shear: flow across its vorticity in flow mode", Shear, Zero, Zero, false, true, false},
      {"shear: plain mode pushes along N x w", Shear, Zero, Zero, false, false, true},
  };
  for (const Case& c : cases) {
    SwirlScene s;
    hostkit::SetParam(s.node, Force_Swirling::kParamStrength, GeData(1.0));
    hostkit::SetParam(s.node, Force_Swirling::kParamSubtractMean, GeData(c.subtractMean ? TRUE : FALSE));
    hostkit::SetParam(s.node, Force_Swirling::kParamFlow, GeData(c.flow ? TRUE : FALSE));
    s.Build();
    s.SetFaces(c.u, c.v, c.w);
    const auto grids = RunCellPass({&s.F()}, 1);
    const double h = double(0.1f), scale = h * 0.2 * kStep;
    for (std::int32_t k = 2; k < kN - 2; ++k)
      for (std::int32_t j = 2; j < kN - 2; ++j)
        for (std::int32_t i = 2; i < kN - 2; ++i) {
          const std::size_t at = std::size_t((k * kN + j) * kN + i);
          // w_z = -2y, N = +y: N x w = (w_z, 0, 0).
          const double x = c.shearValue ? -2.0 * (j + 0.5) * kCell * scale : 0.0;
          if (c.shearValue)
            EXPECT_NEAR(grids[0][at], x, 1e-9) << c.name << " at " << i << " " << j << " " << k;
          else
            EXPECT_EQ(grids[0][at], 0.0) << c.name << " at " << i << " " << j << " " << k;
          EXPECT_EQ(grids[1][at], 0.0) << c.name;
          EXPECT_EQ(grids[2][at], 0.0) << c.name;
        }
  }
}

TEST(ForceSwirling, OutsideTheInteriorAndAtItsEdgeGetsNothing) {
  SwirlScene s;
  hostkit::SetParam(s.node, Force_Swirling::kParamStrength, GeData(1.0));
  hostkit::SetParam(s.node, Force_Swirling::kParamSubtractMean, GeData(FALSE));
  s.Build();
  // A magnitude that changes along every axis, so that any stencil read gives a push.
  s.SetFaces([](auto i, auto j, auto k) { return Hash(i, j, k); }, [](auto i, auto j, auto k) { return Hash(j, k, i); },
             [](auto i, auto j, auto k) { return Hash(k, i, j); });
  const double cell = double(0.1f);
  const V inside = SwirlScene::Centre(5, 5, 5);
  ASSERT_NE(s.At(inside), V{});
  struct Case {
    const char* name;
    V p;
  };
  // A hair under the interior's far end lies inside, yet its cell is the border's, whose stencil
  // leaves the grid.
  const double edge = (kN - 1) * cell - 1e-9;
  const Case cases[] = {
      {"border cell centre", SwirlScene::Centre(0, 5, 5)},
      {"just below the interior's low face", V{cell - 1e-12, 0.55, 0.55}},
      {"on the interior's far face", V{0.55, (kN - 1) * cell, 0.55}},
      {"a hair under the far face along x", V{edge, 0.55, 0.55}},
      // Low x and y: the read past the top layer would land just beyond the grid's cells.
      {"a hair under the far face along z", V{0.15, 0.15, edge}},
      {"beyond the grid", V{2.0, 0.55, 0.55}},
  };
  for (const Case& c : cases) EXPECT_EQ(s.At(c.p), V{}) << c.name;
}

TEST(ForceSwirling, ConstraintAndTimeWindow) {
  SwirlScene s;
  hostkit::SetParam(s.node, Force_Swirling::kParamStrength, GeData(1.0));
  hostkit::SetParam(s.node, Force_Swirling::kParamSubtractMean, GeData(FALSE));
  BaseObject* cut = s.scene.Add(kCutNode, "cut");
  hostkit::SetParam(cut, kParamCutBelow, GeData(0.5));
  hostkit::AddToList(s.node, kForceParamConstraints, cut);
  BaseObject* window = s.scene.Add(kDurationNode, "window");
  hostkit::SetParam(window, Duration::kParamStart, GeData(1.0));
  hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
  hostkit::SetLinkParam(s.node, Force_Swirling::kParamTimeWindow, window);
  s.Build();
  s.SetFaces(Shear, Zero, Zero);
  const V right = SwirlScene::Centre(7, 5, 5), left = SwirlScene::Centre(3, 5, 5);
  EXPECT_EQ(s.At(right), V{}) << "before the window";
  EXPECT_FALSE(s.F().HasState(kStateDataReady));
  s.scene.scene->GetFrameTime().simulatedTime = 1.5;
  EXPECT_LT(s.At(right).x, 0.0) << "inside the window";
  EXPECT_EQ(s.At(left), V{}) << "constraint at 0";
  // A particle record is not a cell: grid force only.
  s.F().Prepare(0);
  ForceEvaluationRecord body = ForceEvaluationRecord::ForBody(EvaluationThreadData{});
  body.particle.position = right;
  s.F().Execute(body);
  s.F().Finish();
  EXPECT_EQ(body.particle.accumulator, V{});
}

TEST(ForceSwirling, GridsThatCannotBeHadLeaveTheStepWithoutData) {
  SwirlScene s;
  hostkit::SetParam(s.node, Force_Swirling::kParamStrength, GeData(1.0));
  s.Build();
  s.SetFaces(Shear, Zero, Zero);
  Force_Swirling& f = s.F();
  f.Prepare(0);
  ASSERT_TRUE(f.HasState(kStateDataReady));
  // Prepared again before Finish on a placement whose grids are far beyond any memory.
  EGrid<double, double>* u = s.Velocity()->GetGrid(0);
  const GridSpace kept = u->placement;
  u->placement.Setup(VecInt3D{1 << 15, 1 << 15, 1 << 14}, kept.size, kept.cellSize, kept.origin);
  f.Prepare(0);
  EXPECT_FALSE(f.HasState(kStateDataReady));
  EXPECT_EQ(f.GetMagnitudeGrid(), nullptr);
  u->placement = kept;
  ForceEvaluationRecord r = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
  r.cell.position = SwirlScene::Centre(5, 5, 5);
  f.Execute(r);
  EXPECT_EQ(r.cell.accumulator, V{});
  f.Finish();
}

// Steps on one placement keep the four work grids, and a kept grid gives the bits of a fresh one.
TEST(ForceSwirling, WorkGridsAreKeptWhileThePlacementHolds) {
  const FaceField first[3] = {Shear, Zero, Zero};
  const FaceField second[3] = {[](auto i, auto j, auto k) { return Hash(i, j, k) - 0.5; },
                               [](auto i, auto j, auto k) { return 0.3 * Hash(j, k, i + 7); }, One};
  SwirlScene kept;
  hostkit::SetParam(kept.node, Force_Swirling::kParamStrength, GeData(1.3));
  kept.Build();
  kept.SetFaces(first[0], first[1], first[2]);
  kept.At(SwirlScene::Centre(5, 5, 5));
  const auto* magnitude = kept.F().GetMagnitudeGrid();
  ASSERT_NE(magnitude, nullptr);
  kept.SetFaces(second[0], second[1], second[2]);
  SwirlScene fresh;
  hostkit::SetParam(fresh.node, Force_Swirling::kParamStrength, GeData(1.3));
  fresh.Build();
  fresh.SetFaces(second[0], second[1], second[2]);
  for (const V& p : {SwirlScene::Centre(5, 5, 5), SwirlScene::Centre(1, 2, 3), SwirlScene::Centre(10, 10, 10)}) {
    EXPECT_EQ(kept.At(p), fresh.At(p));
    EXPECT_EQ(kept.F().GetMagnitudeGrid(), magnitude);
  }
  EXPECT_NE(kept.At(SwirlScene::Centre(5, 5, 5)), V{});
  // A step with nothing to do gives them back.
  hostkit::SetParam(kept.node, Force_Swirling::kParamStrength, GeData(0.0));
  kept.F().ReadParameters(0);
  kept.At(SwirlScene::Centre(5, 5, 5));
  EXPECT_EQ(kept.F().GetMagnitudeGrid(), nullptr);
}

// The curl runs on the scene's workers over slabs, the mean over z layers in layer order: every
// worker count gives the same bits, also through the cell pass.
TEST(ForceSwirling, WorkersAgreeToTheBit) {
  std::vector<std::vector<double>> first;
  for (const bool flow : {false, true})
    for (const LONG workers : {1, 2, 3, 8}) {
      SwirlScene s;
      hostkit::SetParam(s.node, Force_Swirling::kParamStrength, GeData(1.3));
      hostkit::SetParam(s.node, Force_Swirling::kParamFlow, GeData(flow ? TRUE : FALSE));
      s.Build(workers);
      s.SetFaces([](auto i, auto j, auto k) { return Hash(i, j, k) - 0.5; },
                 [](auto i, auto j, auto k) { return 0.3 * Hash(j, k, i + 7); },
                 [](auto i, auto j, auto k) { return Hash(k + 3, i, j) * 2.0; });
      const auto grids = RunCellPass({&s.F()}, workers);
      if (workers == 1) first = grids;
      for (int a = 0; a < 3; ++a) EXPECT_EQ(grids[std::size_t(a)], first[std::size_t(a)]) << workers << " flow " << flow;
    }
  EXPECT_NE(first[0], std::vector<double>(first[0].size(), 0.0));
}

}  // namespace
