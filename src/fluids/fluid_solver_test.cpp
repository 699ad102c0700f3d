// The gas solver on host documents whose container is a plain node of the root type: besides the
// size, density and linear-solver settings the fixture gives it (the container's initial values),
// parameters the tests do not set take the engine's fallbacks (margin 5 cells, every side closed,
// no extrapolation layers, conjugate gradient).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/scene_queries.h"
#include "fluids/gas_test_fixture.h"

namespace {

using namespace gas_test;

TEST(FluidSolverBounds, ContentBoxAgainstTheContainer) {
  const struct Case {
    const char* what;
    bool content;
    Vec3D<double> lo, hi;
    LONG margin;
    bool ready;
    VecInt3D cells;  // of the solver grid, when ready
  } cases[] = {
      {"no content: empty scene box", false, {}, {}, 0, false, {}},
      {"content outside the container", true, {2.05, 2.05, 2.05}, {2.45, 2.45, 2.45}, 0, false, {}},
      {"a point: one cell wide", true, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, 0, true, {1, 1, 1}},
      {"content plus margin", true, {0.35, 0.35, 0.35}, {0.85, 0.85, 0.85}, 2, true, {10, 10, 10}},
      {"margin cut at the wall layer", true, {0.35, 0.35, 0.35}, {0.85, 0.85, 0.85}, 5, true, {14, 14, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GasScene g;
    g.Container({{kMargin, GeData(c.margin)}});
    if (c.content) g.AddBox(c.lo, c.hi);
    g.Sync();
    ASSERT_NE(g.Solver(), nullptr);
    g.Pass();
    FluidSolver& s = *g.Solver();
    // The pool's end (stage 11) clears the data-ready bit; the grids stay for the next substep.
    ASSERT_EQ(s.GetVelocityChannel()->GetGrid(0) != nullptr, c.ready);
    if (!c.ready) continue;
    const GridSpace& p = s.GetVelocityChannel()->GetGrid(0)->placement;
    EXPECT_EQ(p.resolution, c.cells);
    EXPECT_EQ(g.Face(0).Resolution(), c.cells + VecInt3D(1, 0, 0));
  }
}

TEST(FluidSolverBounds, OutsideTheContainerFailsTheStage) {
  GasScene g;
  g.Container();
  g.AddBox({2.05, 2.05, 2.05}, {2.45, 2.45, 2.45});
  g.Sync();
  EXPECT_FALSE(g.Bounds());
  EXPECT_TRUE(g.Solver()->BoundsFailed());
  EXPECT_FALSE(g.Solver()->HasState(kStateDataReady));
  // A zero step fails as well.
  GasScene z(1, 0.0);
  z.Container();
  z.AddBox({0.35, 0.35, 0.35}, {0.85, 0.85, 0.85});
  z.Sync();
  EXPECT_FALSE(z.Bounds());
  EXPECT_TRUE(z.Solver()->BoundsFailed());
}

// A box 0.6 a side in the middle of the container with the given margin, fitted and stepped up to
// stage 9 (forces) when `forces` is set.
struct Stepped {
  explicit Stepped(LONG workers = 1, std::initializer_list<std::pair<LONG, GeData>> params = {},
                   LONG type = kContainerNode)
      : g(workers) {
    g.Container(params, type);
    g.AddBox({0.35, 0.35, 0.35}, {0.85, 0.85, 0.85});
  }
  void Start() {
    g.Sync();
    ASSERT_TRUE(g.Bounds());
    g.Stage(kStageEmitters);
    ASSERT_NE(g.Solver()->GetPool(), nullptr);
  }
  GasScene g;
};

TEST(FluidSolverBounds, WorksAgainAfterAnEmptySceneBox) {
  Stepped t(2, {{kMargin, GeData(LONG(0))}});
  t.Start();
  FluidSolver& s = *t.g.Solver();
  ASSERT_NE(s.GetSolidFractions()->GetFractionGrid(1, Grid_VolumeFractions::kKindFace), nullptr);
  t.g.Stage(kStageFlip);
  // What the scene does to its solvers when nothing gave it a box.
  s.FreeData(true);
  EXPECT_EQ(s.GetVelocityChannel()->GetGrid(0), nullptr);
  EXPECT_EQ(s.GetSolidFractions()->GetFractionGrid(1, Grid_VolumeFractions::kKindFace), nullptr);
  // Content again: grids, fractions and the projection come back.
  t.Start();
  ASSERT_NE(s.GetSolidFractions()->GetFractionGrid(1, Grid_VolumeFractions::kKindFace), nullptr);
  t.g.RandomVelocities(6);
  t.g.Stage(kStageForcesEmission);
  t.g.Stage(kStagePressure);
  const DGrid& v = t.g.Face(1);
  EXPECT_EQ(v.At(3, 1, 3), 0.0);                 // a closed wall face
  EXPECT_NE(v.At(3, 3, 3), 0.0);
  EXPECT_TRUE(std::isfinite(v.At(3, 3, 3)));
}

TEST(FluidSolverSpeedBound, LargestFaceSpeeds) {
  const struct {
    Vec3D<double> maxima;
    double bound;
  } cases[] = {// A field at rest keeps the bound it had (here the reset bound).
               {{3, 4, 0}, 25.0},
               {{0, 0, 0}, FluidSolver::kResetSpeedBound},
               {{-3, 0, -4}, 25.0},
               {{1e-5, 0, 0}, 1e-8}};
  for (const auto& c : cases) {
    Stepped t;
    t.Start();
    FluidSolver& s = *t.g.Solver();
    EXPECT_EQ(s.GetSquaredSpeedBound(), FluidSolver::kResetSpeedBound);
    for (int a = 0; a < 3; ++a) {
      t.g.Face(a).FillCells(0.0);
      t.g.Face(a).At(3, 4, 5) = c.maxima[a] * 0.5;
      t.g.Face(a).At(2, 2, 2) = c.maxima[a];
    }
    s.UpdateValueRange();
    EXPECT_DOUBLE_EQ(s.GetSquaredSpeedBound(), c.bound);
    // The scene's step follows the bound (CFL number 1, frames of 1 s).
    t.g.scene->GetFrameTime().frameDuration = 1.0;
    EXPECT_DOUBLE_EQ(t.g.scene->ComputeTimeStep(1e-16), std::min(1.0, double(float(kCell)) / std::sqrt(c.bound)));
    s.Reset();
    EXPECT_EQ(s.GetSquaredSpeedBound(), FluidSolver::kResetSpeedBound);
  }
}

// Border layers of each face grid after SetWallVelocities: normal faces closed and copied out;
// tangential layers of closed sides at factor x the layer inside.
void ExpectWalls(GasScene& g, double factor, std::uint8_t closedMask) {
  const std::uint8_t low[3] = {GridBoundary::kSideLowX, GridBoundary::kSideLowY, GridBoundary::kSideLowZ};
  const std::uint8_t high[3] = {GridBoundary::kSideHighX, GridBoundary::kSideHighY, GridBoundary::kSideHighZ};
  for (int c = 0; c < 3; ++c) {
    DGrid& f = g.Face(c);
    const VecInt3D n = f.Resolution();
    for (int a = 0; a < 3; ++a)
      for (const bool upper : {false, true}) {
        const bool closed = (closedMask & (upper ? high[a] : low[a])) != 0;
        const LONG border = upper ? n[a] - 1 : 0, inner = upper ? n[a] - 2 : 1;
        // A middle line of the layer, away from the corners other sides set.
        VecInt3D at{n.x / 2, n.y / 2, n.z / 2}, in;
        at[a] = border;
        in = at;
        in[a] = inner;
        SCOPED_TRACE(testing::Message() << "component " << c << " axis " << a << (upper ? " high" : " low"));
        if (a == c) {
          if (closed) {
            EXPECT_EQ(f.At(in.x, in.y, in.z), 0.0);
          }
          EXPECT_EQ(f.At(at.x, at.y, at.z), f.At(in.x, in.y, in.z));
        } else if (closed) {
          EXPECT_EQ(f.At(at.x, at.y, at.z), factor * f.At(in.x, in.y, in.z));
        }
      }
  }
}

TEST(FluidSolverWalls, FreeSlipBeforeTheProjectionNoSlipAfter) {
  const struct {
    const char* what;
    LONG openSide;  // parameter set to 0, or 0 for none
    std::uint8_t closed;
  } cases[] = {
      {"six sides closed", 0, GridBoundary::kAllSides},
      {"high y open", GridBoundary::kParamHighY, GridBoundary::kAllSides & ~GridBoundary::kSideHighY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stepped t(1, {{kMargin, GeData(LONG(0))}});
    if (c.openSide) hostkit::SetParam(t.g.container, c.openSide, GeData(LONG(0)));
    t.Start();
    t.g.RandomVelocities(3);
    t.g.Solver()->SetWallVelocities(1.0);
    ExpectWalls(t.g, 1.0, c.closed);
    // Stage 10 at viscosity 0: the border's tangential velocity is 0 after the projection.
    t.g.RandomVelocities(4);
    t.g.Stage(kStageForcesEmission);
    t.g.Stage(kStagePressure);
    ExpectWalls(t.g, 0.0, c.closed);
  }
}

TEST(FluidSolverPressure, MeanDivergenceRemovedOnlyInAClosedBox) {
  const struct {
    const char* what;
    LONG openSide;
    bool removed;
  } cases[] = {{"six sides closed", 0, true}, {"low z open", GridBoundary::kParamLowZ, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stepped t(2, {{kMargin, GeData(LONG(0))}, {kLinearSolver, GeData(LONG(0))}});
    if (c.openSide) hostkit::SetParam(t.g.container, c.openSide, GeData(LONG(0)));
    t.Start();
    FluidSolver& s = *t.g.Solver();
    EXPECT_EQ(s.GetProjection().RemovesMean(), c.removed);
    // Every cell wants to expand: a closed box cannot, so the mean of the wish goes.
    s.GetDivergenceSource()->GetGrid(0)->FillCells(1.0);
    t.g.Stage(kStagePressure);
    if (c.removed) {
      EXPECT_NE(s.GetProjection().GetMeanCorrection(), 0.0);
    } else {
      EXPECT_EQ(s.GetProjection().GetMeanCorrection(), 0.0);
    }
    // The source is used up by the projection.
    const DGrid& source = *s.GetDivergenceSource()->GetGrid(0);
    for (std::int64_t i = 0; i < source.count; ++i) ASSERT_EQ(source.cells[i], 0.0);
  }
}

TEST(FluidSolverPressure, CachedFrameKeepsItsVelocities) {
  Stepped t(2, {{Grid_Viscosity::kParamViscosity, GeData(0.5)}});
  t.Start();
  FluidSolver& s = *t.g.Solver();
  s.SetState(kStateLoadedFromCache, true);
  t.g.RandomVelocities(8);
  const std::vector<double> before = t.g.Velocities();
  t.g.Stage(kStagePressure);
  EXPECT_EQ(t.g.Velocities(), before);
  // Uncached, the same field is projected.
  s.SetState(kStateLoadedFromCache, false);
  t.g.Stage(kStagePressure);
  EXPECT_NE(t.g.Velocities(), before);
}

TEST(FluidSolverBounds, CachedFrameTakesTheCachedDomain) {
  Stepped t(1, {{kMargin, GeData(LONG(0))}});
  t.g.Sync();
  FluidSolver& s = *t.g.Solver();
  s.SetState(kStateLoadedFromCache, true);
  GridDomain& cached = s.GetCacheDomain();
  cached.valid = 1;
  cached.placement.Setup(VecInt3D{8, 4, 6}, Vec3D<double>(0.8, 0.4, 0.6), float(kCell), Vec3D<double>(0.1, 0.2, 0.3));
  ASSERT_TRUE(t.g.Bounds());
  EXPECT_EQ(s.GetVelocityChannel()->GetGrid(0)->placement.resolution, (VecInt3D{8, 4, 6}));
  // The cache plays the expansion a step left into the divergence source: it is fitted alike.
  const auto* source = s.GetDivergenceSource()->GetGrid(0);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->placement.resolution, (VecInt3D{8, 4, 6}));
}

// A played frame that moved the grids, then a simulated one on the same cells: the expansion added
// into the divergence source (the combustion's) drives the projection as in the unbroken run.
TEST(FluidSolverBounds, SimulatedFrameAfterAPlayedOneKeepsTheDivergenceSource) {
  auto step = [](GasScene& g) {
    g.Stage(kStageEmitters);
    g.RandomVelocities(3);
    auto* source = g.Solver()->GetDivergenceSource()->GetGrid(0);
    if (!source) return std::vector<double>{};
    for (std::int64_t i = 0; i < source->count; i += 3) source->cells[i] = 2.0;
    g.Stage(kStagePressure);
    return g.Velocities();
  };
  Stepped unbroken(1, {{kMargin, GeData(LONG(0))}});
  unbroken.g.Sync();
  ASSERT_TRUE(unbroken.g.Bounds());
  const GridSpace simulated = unbroken.g.Solver()->GetVelocityChannel()->GetGrid(0)->placement;
  const std::vector<double> expected = step(unbroken.g);
  ASSERT_FALSE(expected.empty());

  Stepped resumed(1, {{kMargin, GeData(LONG(0))}});
  resumed.g.Sync();
  FluidSolver& s = *resumed.g.Solver();
  s.SetState(kStateLoadedFromCache, true);
  s.GetCacheDomain().valid = 1;
  s.GetCacheDomain().placement = simulated;
  ASSERT_TRUE(resumed.g.Bounds());
  ASSERT_NE(s.GetDivergenceSource()->GetGrid(0), nullptr);
  s.SetState(kStateLoadedFromCache, false);
  ASSERT_TRUE(resumed.g.Bounds());
  EXPECT_EQ(step(resumed.g), expected);
}

// The grid cache knows the solver only as an engine object and hands a played frame's domain
// through the cached-domain seam; a centred container's domain reaches below the origin.
TEST(FluidSolverBounds, DomainHandedThroughTheCacheSeamIsTakenWhole) {
  const struct {
    const char* what;
    Vector pivot;
    Vec3D<double> origin;
  } cases[] = {
      {"corner container, domain above the origin", Vector(0, 0, 0), {0.1, 0.2, 0.3}},
      {"centred container, domain below the origin", Vector(0.5, 0, 0.5), {-0.5, 0.0, -0.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stepped t(1, {{kMargin, GeData(LONG(0))}, {FluidSolver::kParamPivot, GeData(c.pivot)}});
    t.g.Sync();
    iBase* object = t.g.Solver();
    auto* holder = dynamic_cast<iCachedDomainHolder*>(object);
    ASSERT_NE(holder, nullptr) << "the grid cache cannot hand the solver its domain";
    object->SetState(kStateLoadedFromCache, true);
    GridDomain& cached = holder->GetCacheDomain();
    cached.valid = 1;
    cached.placement.Setup(VecInt3D{8, 4, 6}, Vec3D<double>(0.8, 0.4, 0.6), float(kCell), c.origin);
    ASSERT_TRUE(t.g.Bounds());
    const GridSpace& p = t.g.Solver()->GetVelocityChannel()->GetGrid(0)->placement;
    EXPECT_EQ(p.resolution, (VecInt3D{8, 4, 6}));
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p.origin[a], c.origin[a], 1e-12) << "axis " << a;
  }
}

// Stage 10 runs the viscous step before the projection whenever the container has viscosity or
// a viscosity channel; a negative value counts as 0, says so once and runs as without.
TEST(FluidSolverPressure, ViscosityRunsBeforeTheProjection) {
  const struct {
    const char* what;
    double viscosity;
    bool channel;
    std::size_t lines;
    bool asWithout;
  } cases[] = {
      {"no viscosity", 0.0, false, 0, true},
      {"positive viscosity", 0.5, false, 0, false},
      {"negative viscosity", -0.5, false, 1, true},
      {"viscosity channel", 0.0, true, 0, false},
  };
  std::vector<double> reference;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stepped t(2, {{Grid_Viscosity::kParamViscosity, GeData(c.viscosity)}});
    if (c.channel) {
      BaseObject* channel = t.g.doc.Add(kScalarNode, "viscosity", t.g.root);
      hostkit::SetLinkParam(t.g.container, Grid_Viscosity::kParamViscosityChannel, channel);
    }
    hostimpl::ClearLogs();
    t.Start();
    EXPECT_EQ(t.g.Solver()->GetViscosity().IsPositiveOrLinked(), !c.asWithout);
    t.g.RandomVelocities(5);
    t.g.Stage(kStagePressure);
    t.g.Sync();
    t.g.Stage(kStagePressure);
    EXPECT_EQ(hostimpl::ConsoleLines().size(), c.lines);
    const std::vector<double> got = t.g.Velocities();
    for (double v : got) ASSERT_TRUE(std::isfinite(v));
    if (reference.empty()) reference = got;
    EXPECT_EQ(got == reference, c.asWithout);
  }
}

TEST(FluidSolverRun, AtRestUnderGravityInAClosedBox) {
  // Content fills the container; a gravity force with its strength set; conjugate gradient.
  GasScene g(3);
  BaseObject* gravity = g.AddGravity(1.0);
  g.Container({{kMargin, GeData(LONG(0))}, {kLinearSolver, GeData(LONG(0))}, {kLayers, GeData(LONG(3))}});
  hostkit::AddToList(g.container, VelocityGridEmitter::kParamForces, gravity);
  g.AddBox({0.05, 0.05, 0.05}, {1.15, 1.15, 1.15});
  const double dt = g.scene->GetFrameTime().step;
  for (int substep = 0; substep < 10; ++substep) {
    g.Sync();
    ASSERT_TRUE(g.Pass());
    ASSERT_EQ(g.Solver()->GetGridForces().GetForces().size(), 1u);
    g.EndFrame();
  }
  double fastest = 0.0;
  for (double v : g.Velocities()) fastest = std::max(fastest, std::fabs(v));
  EXPECT_LT(fastest, 1e-4 * 9.81 * dt);
  // Stage 16 of the last pass measured the field.
  EXPECT_LE(g.Solver()->GetSquaredSpeedBound(), std::max(fastest * fastest * 3.0, FluidSolver::kLeastSpeedBound));
}

// After stage 9 with the given container and forces: the change of every face.
struct ForceStage {
  ForceStage(LONG type, bool gravityForce, int list) : t(1, {{kMargin, GeData(LONG(0))}}, type) {
    BaseObject* gravity = gravityForce ? t.g.AddGravity(1.0) : nullptr;
    if (list >= 0) {
      InExcludeData* l = hostkit::AddToList(t.g.container, VelocityGridEmitter::kParamForces, t.g.container);
      l->DeleteAll();
      if (list > 0 && gravity) l->InsertObject(gravity, 0);
    }
    t.Start();
    for (int c = 0; c < 3; ++c) t.g.Face(c).FillCells(0.0);
    t.g.Stage(kStageForcesEmission);
  }
  Stepped t;
};

TEST(VelocityGridEmitter, ForcesAndGravityByContainer) {
  const double g = -9.81 * 0.04;
  const struct {
    const char* what;
    LONG type;
    bool gravityForce;
    int list;  // -1 none, 0 empty, 1 the gravity force
    double interiorV;
  } cases[] = {
      {"gas, a force, no list: every grid force", kContainerNode, true, -1, g},
      {"gas, a force, empty list: none", kContainerNode, true, 0, 0.0},
      {"gas, a force, listed", kContainerNode, true, 1, g},
      {"gas without forces: no gravity", kContainerNode, false, -1, 0.0},
      {"liquid without forces: gravity x substep", kLiquidNode, false, -1, g},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForceStage f(c.type, c.gravityForce, c.list);
    GasScene& s = f.t.g;
    // An interior face between two interior cells.
    EXPECT_NEAR(s.Face(1).At(3, 3, 3), c.interiorV, 1e-15);
    EXPECT_EQ(s.Face(0).At(3, 3, 3), 0.0);
    EXPECT_EQ(s.Face(2).At(3, 3, 3), 0.0);
  }
}

TEST(VelocityGridEmitter, FluidCellsWithClosedLowFacesTakePart) {
  ForceStage f(kContainerNode, true, -1);
  const FluidSolver& solver = *f.t.g.Solver();
  Grid_VolumeFractions* fractions = const_cast<FluidSolver&>(solver).GetSolidFractions();
  // The low corner cell of the closed box: its three lower faces are walls.
  for (int a = 0; a < 3; ++a) ASSERT_EQ(fractions->GetFractionGrid(a, 1)->At(1, 1, 1), 0.0f) << a;
  // Its force still reaches the face above it, which lies beside two wall planes and is open.
  EXPECT_EQ(fractions->GetFractionGrid(1, 1)->At(1, 2, 1), 1.0f);
  EXPECT_NEAR(f.t.g.Face(1).At(1, 2, 1), -9.81 * 0.04, 1e-15);
  // The wall face below it stays closed.
  EXPECT_EQ(f.t.g.Face(1).At(1, 1, 1), 0.0);
  // A partly open face takes the whole force.
  fractions->GetFractionGrid(1, 1)->At(1, 2, 1) = 0.5f;
  for (int c = 0; c < 3; ++c) f.t.g.Face(c).FillCells(0.0);
  f.t.g.Stage(kStageForcesEmission);
  EXPECT_NEAR(f.t.g.Face(1).At(1, 2, 1), -9.81 * 0.04, 1e-15);
}

TEST(VelocityGridEmitter, LiquidGravityOnEveryOpenLowFace) {
  ForceStage f(kLiquidNode, false, -1);
  const FluidSolver& solver = *f.t.g.Solver();
  const DGrid& v = f.t.g.Face(1);
  const EGrid<float, double>* fu = const_cast<FluidSolver&>(solver).GetSolidFractions()->GetFractionGrid(0, 1);
  const EGrid<float, double>* fv = const_cast<FluidSolver&>(solver).GetSolidFractions()->GetFractionGrid(1, 1);
  const EGrid<float, double>* fw = const_cast<FluidSolver&>(solver).GetSolidFractions()->GetFractionGrid(2, 1);
  ASSERT_TRUE(fu && fv && fw);
  const VecInt3D n = v.Resolution() - VecInt3D(0, 1, 0);  // cells
  int faces = 0;
  for (LONG k = 1; k < n.z - 1; ++k)
    for (LONG j = 1; j < n.y - 1; ++j)
      for (LONG i = 1; i < n.x - 1; ++i) {
        const bool open = fu->At(i, j, k) > 0 || fv->At(i, j, k) > 0 || fw->At(i, j, k) > 0;
        if (!open) continue;
        ++faces;
        ASSERT_NEAR(v.At(i, j, k), -0.3924, 1e-15) << i << " " << j << " " << k;
      }
  EXPECT_GT(faces, 0);
}

// One substep through the solver's stages; the first starts from random velocities.
void RunSubstep(GasScene& g, int substep, std::uint32_t seed) {
  g.Sync();
  ASSERT_TRUE(g.Bounds());
  g.Stage(kStageEmitters);
  if (substep == 0) g.RandomVelocities(seed);
  for (LONG stage : {kStageForcesEmission, kStagePressure, kStageFlip}) g.Stage(stage);
  g.EndFrame();
}

TEST(FluidSolverRun, SameBitsForAnyWorkerCountAndChunkOrder) {
  // Forces, constraint, projection and extrapolation take their z chunks from the pool's queue.
  std::vector<double> first;
  for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled})
    for (LONG workers : {1, 2, 3, 8}) {
      SetChunkOrder(order);
      GasScene g(workers);
      BaseObject* gravity = g.AddGravity(1.0);
      g.Container(
          {{kMargin, GeData(LONG(1))}, {kLayers, GeData(LONG(3))}, {GridBoundary::kParamHighY, GeData(LONG(0))}});
      hostkit::AddToList(g.container, VelocityGridEmitter::kParamForces, gravity);
      g.AddBox({0.25, 0.15, 0.35}, {0.95, 0.85, 0.75});
      for (int substep = 0; substep < 3; ++substep) ASSERT_NO_FATAL_FAILURE(RunSubstep(g, substep, 21));
      SetChunkOrder(ChunkOrder::Rising);
      const std::vector<double> got = g.Velocities();
      if (first.empty()) {
        first = got;
        continue;
      }
      ASSERT_EQ(got.size(), first.size());
      EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(double)), 0)
          << workers << " workers, order " << int(order);
    }
}

TEST(FluidSolverPressure, EveryFluidCellOfAClosedBoxEndsDivergenceFree) {
  // 16 cells a side with the wall layers; a random field drives flow into every wall, edge and
  // corner. Cells are told apart by how many wall planes they touch (0 inside .. 3 at a corner).
  GasScene g(2);
  g.Container({{kSize, GeData(Vector(1.6))}, {kMargin, GeData(LONG(0))}, {kLayers, GeData(LONG(3))}});
  g.AddBox({0.05, 0.05, 0.05}, {1.55, 1.55, 1.55});
  // The solve ends at the fixture accuracy's share of the largest divergence, and no cell's
  // divergence times the cell size exceeds six face speeds.
  const double tolerance = 6.0 * AccuracyToTolerance(0.5);
  for (int substep = 0; substep < 3; ++substep) {
    ASSERT_NO_FATAL_FAILURE(RunSubstep(g, substep, 5));
    const DGrid &u = g.Face(0), &v = g.Face(1), &w = g.Face(2);
    const VecInt3D n = u.Resolution() - VecInt3D(1, 0, 0);
    ASSERT_EQ(n, (VecInt3D{16, 16, 16}));
    double fastest = 0.0;
    for (double value : g.Velocities()) fastest = std::max(fastest, std::fabs(value));
    ASSERT_GT(fastest, 0.1);
    double worst[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::int32_t k = 1; k < n.z - 1; ++k)
      for (std::int32_t j = 1; j < n.y - 1; ++j)
        for (std::int32_t i = 1; i < n.x - 1; ++i) {
          const int walls = (i == 1) + (i == n.x - 2) + (j == 1) + (j == n.y - 2) + (k == 1) + (k == n.z - 2);
          const double div = u.At(i + 1, j, k) - u.At(i, j, k) + v.At(i, j + 1, k) - v.At(i, j, k) +
                             w.At(i, j, k + 1) - w.At(i, j, k);
          worst[walls] = std::max(worst[walls], std::fabs(div) / fastest);
        }
    for (int walls = 0; walls < 4; ++walls)
      EXPECT_LE(worst[walls], tolerance) << "substep " << substep << ", cells at " << walls << " walls";
  }
}

TEST(FluidSolver, StepNamesInteriorAndClone) {
  Stepped t(2, {{kMargin, GeData(LONG(0))}});
  t.Start();
  FluidSolver& s = *t.g.Solver();
  const struct {
    LONG stage;
    const char* name;
  } names[] = {{kStageEmitters, "Initialise Boundaries & Threads"},
               {kStageForcesEmission, "GOP::Grid Forces"},
               {kStagePressure, "GOP::Divergence & Pressure Solver"},
               {kStageFlip, "Free Data"},
               {kStageChannels, "gas"}};
  for (const auto& n : names) {
    t.g.scene->SetStage(n.stage);
    EXPECT_EQ(s.GetName(), String(n.name)) << n.stage;
  }
  EXPECT_EQ(s.GetTypeId(), kTypeFluidSolver);
  EXPECT_EQ(s.GetCategory(), kCategorySolver);
  EXPECT_EQ(s.GetStageMask(), FluidSolver::kStageMask);
  EXPECT_EQ(s.GetPriority(), FluidSolver::kPriority);
  // The grid spans [0.3, 0.9) on each axis: inside means a cell away from its faces.
  const double lo = s.GetVelocityChannel()->GetGrid(0)->placement.scaledOrigin.x;
  EXPECT_TRUE(s.IsInsideInterior({lo + 0.15, 0.6, 0.6}));
  EXPECT_FALSE(s.IsInsideInterior({lo + 0.05, 0.6, 0.6}));
  EXPECT_FALSE(s.IsInsideInterior({0.6, 0.6, 0.89}));
  // A clone copies the field and gets a pool of its own.
  t.g.RandomVelocities(2);
  std::unique_ptr<iBase> clone(s.Clone());
  auto* copy = dynamic_cast<FluidSolver*>(clone.get());
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->GetPool(), nullptr);
  EXPECT_NE(copy->GetPool(), s.GetPool());
  EXPECT_EQ(copy->GetPool()->GetWorkerCount(), s.GetPool()->GetWorkerCount());
  EXPECT_NE(copy->GetVelocityChannel()->GetGrid(1), s.GetVelocityChannel()->GetGrid(1));
  const DGrid& a = *copy->GetVelocityChannel()->GetGrid(1);
  EXPECT_EQ(std::vector<double>(a.cells, a.cells + a.count), Cells(t.g.Face(1)));
  EXPECT_EQ(copy->GetGridForces().GetOwner(), copy);
  EXPECT_EQ(copy->GetProjection().GetOwner(), copy);
}

// Readers of the scene's grids (frame statistics) see the velocity's three face grids, none before
// the solver has a grid.
TEST(FluidSolver, ExposesItsFaceGrids) {
  struct Seen final : GridVisitor {
    void Visit(const std::string& name, const Grid<double>& grid) override {
      names.push_back(name);
      grids.push_back(&grid);
    }
    void Visit(const std::string& name, const Grid<float>& grid) override { names.push_back(name + " (float)"); }
    std::vector<std::string> names;
    std::vector<const Grid<double>*> grids;
  };
  Stepped t;
  t.g.Sync();
  Seen before;
  t.g.Solver()->ExposeGrids(before);
  EXPECT_TRUE(before.names.empty());
  t.Start();
  const iObject* asObject = t.g.Solver();
  const auto* exposer = dynamic_cast<const iGridExposer*>(asObject);
  ASSERT_NE(exposer, nullptr);
  Seen seen;
  exposer->ExposeGrids(seen);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"u faces", "v faces", "w faces"}));
  ASSERT_EQ(seen.grids.size(), 3u);
  for (std::int32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(seen.grids[c], t.g.Solver()->GetVelocityChannel()->GetGrid(c)) << c;
    EXPECT_EQ(seen.grids[c]->Resolution(), t.g.Face(c).Resolution()) << c;
  }
  EXPECT_EQ(seen.grids[0]->Resolution().x, seen.grids[1]->Resolution().x + 1);
}

TEST(FluidSolverLookups, SceneAndHookFindTheSolversMembers) {
  GasScene g;
  g.Container();
  BaseObject* box = g.AddBox({0.35, 0.35, 0.35}, {0.85, 0.85, 0.85});
  g.Sync();
  FluidSolver* s = g.Solver();
  EXPECT_EQ(FindSolverVelocityChannel(g.scene.get(), g.container), s->GetVelocityChannel());
  EXPECT_EQ(FindSolverBoundary(g.scene.get(), g.container), s->GetGridBoundary());
  EXPECT_EQ(FindSolverVelocityChannel(g.scene.get(), box), nullptr);
  EXPECT_EQ(FindSolverBoundary(g.scene.get(), nullptr), nullptr);
  TolumSceneMap none;
  EXPECT_EQ(scene_walk::FindSolverVelocityChannel(none, g.container), nullptr);
}

}  // namespace
