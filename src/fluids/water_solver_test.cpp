// The liquid solver on host documents (water_test_fixture.h): its stages, the road of a substep
// (level set, FLIP transfer, free-surface projection), liquid at rest, and the same bits for any
// worker count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "channels/grid_cellstates.h"
#include "fluids/water_test_fixture.h"

namespace {

using namespace water_test;

constexpr double kStep = 0.01;
constexpr double kGravity = 9.81;

// The scene's bounds stage as the scene runs it: the content box, then the solver's fit.
bool Bounds(LiquidScene& w) {
  Vec3D<double> min(GasScene::kHuge, GasScene::kHuge, GasScene::kHuge), max = -min;
  for (const auto& [host, obj] : w.scene->GetContainer(kCategoryEmitter)) obj->ExtendBounds(min, max);
  w.Solver()->ExtendBounds(min, max);
  return w.Solver()->HasState(kStateDataReady) && w.Solver()->FitToBounds(min, max);
}

// One stage of the solver as the scene runs a serial object.
void Stage(LiquidScene& w, LONG stage) {
  w.scene->SetStage(stage);
  EvaluationThreadData serial;
  serial.lastThread = TRUE;
  WaterSolver* s = w.Solver();
  s->Prepare(0);
  s->PrepareExecute(0);
  s->Execute(serial);
  s->Finish();
}

// Liquid below `height` cells, one substep through the scene, then the next substep's bounds,
// threads and surface stage by stage.
bool ThroughTheSurfaceStage(LiquidScene& w, std::int32_t height) {
  w.FillLattice([height](const VecInt3D& c) { return c.y < height; });
  w.Sync();
  if (!w.Substep() || !Bounds(w)) return false;
  Stage(w, kStageEmitters);
  Stage(w, kStageOperators);
  return w.Solver()->GetPool() != nullptr;
}

double Speed(const TolumParticle* p) { return std::sqrt(Dot(p->velocity, p->velocity)); }

double TopSpeed(const LiquidScene& w) {
  double top = 0.0;
  for (const TolumParticle* p : w.Particles()) top = std::max(top, Speed(p));
  return top;
}

TEST(WaterSolverStages, NamesByStage) {
  LiquidScene w;
  w.Sync();
  const struct {
    LONG stage;
    const char* name;
  } cases[] = {
      {kStageEmitters, "Initialise Boundaries & Threads"},
      {kStageOperators, "GOP::Particle Levelset"},
      {kStageFluidDynamics, "Particle Velocity to Velocity Grid (FLIP I)"},
      {kStageForcesEmission, "GOP::Grid Forces"},
      {kStagePressure, "GOP::Divergence & Pressure Solver"},
      {kStageFlip, "Velocity Grid To Particle Velocity (FLIP II)"},
  };
  for (const auto& c : cases) {
    w.scene->SetStage(c.stage);
    EXPECT_EQ(w.Solver()->GetName(), String(c.name)) << c.stage;
  }
  EXPECT_EQ(w.Solver()->GetTypeId(), kTypeWaterSolver);
  for (LONG stage : {kStageEmitters, kStageOperators, kStageFluidDynamics, kStageForcesEmission, kStagePressure,
                     kStageFlip})
    EXPECT_TRUE(w.Solver()->RunsInStage(stage)) << stage;
}

TEST(WaterSolverStages, WithoutAParticleGroupNothingRuns) {
  // The list holds the container itself: a list without a group.
  LiquidScene w(1, 8, kStep, {}, false);
  hostkit::AddToList(w.container, kGroups, w.container, 0);
  w.FillLattice([](const VecInt3D& c) { return c.y < 4; });
  w.Sync();
  for (int s = 0; s < 3; ++s) ASSERT_TRUE(w.Substep());
  WaterSolver* s = w.Solver();
  EXPECT_TRUE(s->GetParticleGroups().empty());
  EXPECT_EQ(s->GetSurfaceGrid(), nullptr);
  EXPECT_EQ(s->GetVelocityChannel()->GetGrid(0), nullptr);
  EXPECT_EQ(s->GetSortedGroupCount(), 0);
  // The particles were not moved by any solver grid.
  EXPECT_EQ(TopSpeed(w), 0.0);
}

// A container without the list takes every particle group of the scene that is switched on.
TEST(WaterSolverStages, WithoutTheListEveryEnabledGroupIsTheLiquids) {
  LiquidScene w(1, 8, kStep, {}, false);
  BaseObject* second = w.doc.Add(kGroupNode, "second water", w.root);
  BaseObject* off = w.doc.Add(kGroupNode, "switched off", w.root);
  off->SetDeformMode(FALSE);
  ASSERT_EQ(w.container->GetDataInstance()->GetCustomDataType(kGroups, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);
  w.FillLattice([](const VecInt3D& c) { return c.y < 4; });
  w.Sync();
  auto group = [&](BaseObject* node) {
    return w.scene->FindObject(node, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny);
  };
  ASSERT_NE(group(second), nullptr);
  std::vector<iBase*> found(w.Solver()->GetParticleGroups().begin(), w.Solver()->GetParticleGroups().end());
  std::sort(found.begin(), found.end());
  std::vector<iBase*> expected = {group(w.groupNode), group(second)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  ASSERT_TRUE(w.Substep());
  EXPECT_GT(w.LiquidCells(), 0);
}

// The scene runs a solver only while it is changed; whenever it runs one, stages 8 and 11 carry the
// particle velocities through the grid, as stage 7 builds the surface.
TEST(WaterSolverStages, TheSceneAloneDecidesWhetherTheTransferRuns) {
  LiquidScene w(2, 8);
  ASSERT_TRUE(ThroughTheSurfaceStage(w, 4));
  WaterSolver* s = w.Solver();
  s->SetState(kStateDirty | kStateMarked, false);
  Stage(w, kStageFluidDynamics);
  EXPECT_EQ(s->GetFlipTransfer().GetIterationIndex(), 3);
  Stage(w, kStageFlip);
  EXPECT_EQ(s->GetFlipTransfer().GetIterationIndex(), -1);

  // Time that did not move leaves the solver unchanged: a pass runs none of its stages, and the
  // particles keep their velocities.
  w.scene->SetTimeMoved(false);
  w.Sync();
  ASSERT_FALSE(s->IsDirty());
  std::vector<Vec3D<double>> before;
  for (const TolumParticle* p : w.Particles()) before.push_back(p->velocity);
  ASSERT_TRUE(w.Substep());
  const std::vector<TolumParticle*> after = w.Particles();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i]->velocity, before[i]) << i;
}

TEST(WaterSolverStages, FlipHalvesScalarChannelAndCounters) {
  LiquidScene w(2, 8);
  ASSERT_TRUE(ThroughTheSurfaceStage(w, 4));
  WaterSolver* s = w.Solver();
  EXPECT_GT(w.LiquidCells(), 0);
  Stage(w, kStageFluidDynamics);
  EXPECT_EQ(s->GetFlipTransfer().GetIterationIndex(), 3);
  EXPECT_TRUE(s->GetFlipTransfer().InSecondHalf());
  Stage(w, kStageForcesEmission);
  // Expansion added to the divergence source is consumed by the projection.
  DGrid* divergence = s->GetDivergenceSource()->GetGrid(0);
  ASSERT_NE(divergence, nullptr);
  divergence->FillCells(0.25);
  Stage(w, kStagePressure);
  const double initial = s->GetDivergenceSource()->GetInitialValue();
  for (std::int64_t i = 0; i < divergence->count; ++i) ASSERT_EQ(divergence->cells[i], initial) << i;
  Stage(w, kStageFlip);
  EXPECT_EQ(s->GetFlipTransfer().GetIterationIndex(), -1);
  EXPECT_FALSE(s->GetFlipTransfer().InSecondHalf());
  EXPECT_EQ(s->GetPool(), nullptr);
}

TEST(WaterSolverStages, CachedFrameRefreshesVelocitiesOnlyWhenAsked) {
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh);
    // A FLIP ratio of 1 would keep particle velocities: the refresh is PIC whatever 1204 says.
    LiquidScene w(3, 8, kStep, {{kRefresh, GeData(refresh)}, {kFlipRatio, GeData(1.0)}});
    ASSERT_TRUE(ThroughTheSurfaceStage(w, 4));
    WaterSolver* s = w.Solver();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int c = 0; c < 3; ++c) {
      DGrid* g = s->GetVelocityChannel()->GetGrid(c);
      for (std::int64_t i = 0; i < g->count; ++i) g->cells[i] = u(rng);
    }
    std::vector<Vec3D<double>> before;
    for (TolumParticle* p : w.Particles()) {
      p->velocity = Vec3D<double>(u(rng), u(rng), u(rng));
      before.push_back(p->velocity);
    }
    s->SetState(kStateLoadedFromCache, true);
    Stage(w, kStageFluidDynamics);
    EXPECT_EQ(s->GetFlipTransfer().GetIterationIndex(), -1);
    const std::vector<TolumParticle*> after = w.Particles();
    ASSERT_EQ(after.size(), before.size());
    const GridSpace& space = s->GetParticleSort()->grid;
    std::size_t changed = 0;
    for (std::size_t n = 0; n < after.size(); ++n) {
      const TolumParticle* p = after[n];
      if (!refresh) {
        ASSERT_EQ(p->velocity, before[n]) << n;
        continue;
      }
      const Vec3D<double> g = Mul(p->position - space.origin, space.invSpacing);
      for (int c = 0; c < 3; ++c) {
        const DGrid& face = *s->GetVelocityChannel()->GetGrid(c);
        const Vec3D<double> o = GetSampleOffsetByCode(c);
        ASSERT_DOUBLE_EQ(p->velocity[c], face.SampleSmooth(g.x - o.x, g.y - o.y, g.z - o.z)) << n << " " << c;
      }
      changed += !(p->velocity == before[n]);
    }
    if (refresh) {
      EXPECT_EQ(changed, after.size());
    }
  }
}

// The face classes of the liquid grid operators from the surface the particles build: faces in
// the liquid and just above it are fluid, faces three cells and more above it air.
TEST(WaterSolverSurface, CellStatesReadTheParticlesSurface) {
  LiquidScene w(2, 12);
  ASSERT_TRUE(ThroughTheSurfaceStage(w, 4));
  WaterSolver* s = w.Solver();
  // The solver grid has the wall layer below the container: container layer y sits at y + 1.
  const DGrid* phi = s->GetSurfaceGrid();
  ASSERT_NE(phi, nullptr);
  EXPECT_EQ(phi->Resolution(), VecInt3D(14, 14, 14));
  EXPECT_LT(phi->At(6, 2, 6), 0.0);
  EXPECT_GT(phi->At(6, 6, 6), 0.0);
  Grid_Cellstates states(w.container, w.scene.get());
  states.SetSolver(s);
  states.Prepare(0);
  ASSERT_TRUE(states.HasState(kStateDataReady));
  s->GetPool()->RunOnce(&states);
  for (int a = 0; a < 3; ++a) {
    const Grid<unsigned char>& g = *states.GetStateGrid(a);
    for (LONG y : {2, 4, 5}) EXPECT_EQ(g.At(6, y, 6), Grid_Cellstates::kFluid) << "axis " << a << " y " << y;
    for (LONG y : {9, 11}) EXPECT_EQ(g.At(6, y, 6), Grid_Cellstates::kAir) << "axis " << a << " y " << y;
  }
  states.Finish();
  Stage(w, kStageFluidDynamics);
  Stage(w, kStageForcesEmission);
  Stage(w, kStagePressure);
  Stage(w, kStageFlip);
}

// A closed box, its lower half liquid on a lattice at rest under the scene's gravity: the
// projection holds it, the particles stay at rest and the surface keeps its cells. (Run once at 32
// cells a side as well; 16 keeps the suite short.)
TEST(WaterSolverRest, LiquidAtRestStaysAtRest) {
  LiquidScene w(3, 16);
  w.FillLattice([](const VecInt3D& c) { return c.y < 8; });
  w.Sync();
  ASSERT_TRUE(w.Substep());
  const std::int64_t start = w.LiquidCells();
  ASSERT_GT(start, 0);
  for (int s = 1; s < 200; ++s) {
    ASSERT_TRUE(w.Substep());
    if (s == 49) {
      EXPECT_LT(TopSpeed(w), 1e-3 * kGravity * kStep);
    }
    ASSERT_NEAR(double(w.LiquidCells()), double(start), 0.02 * double(start)) << "substep " << s;
  }
}

// A column at the low-x wall collapses: the same bits for 1, 2, 3 and 8 workers.
TEST(WaterSolverWorkers, DamBreakSameBitsForAnyWorkerCount) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    SCOPED_TRACE(workers);
    LiquidScene w(workers, 12, 0.005);
    w.FillLattice([](const VecInt3D& c) { return c.x < 4 && c.y < 9; });
    w.Sync();
    for (int s = 0; s < 12; ++s) ASSERT_TRUE(w.Substep());
    const std::vector<double> state = w.State();
    ASSERT_GT(TopSpeed(w), 0.1);
    if (first.empty()) {
      first = state;
      continue;
    }
    ASSERT_EQ(state.size(), first.size());
    EXPECT_EQ(std::memcmp(state.data(), first.data(), state.size() * sizeof(double)), 0);
  }
}

// A played substep leaves the particles alone. A run that goes on from played particles has no
// field of the last step for its first advection: the solver builds one from the particles. That
// first substep then moves the liquid nearly as the unbroken run does (a substep without a field
// would leave every particle where it was), with the same bits for any worker count.
TEST(WaterSolverContinuation, PlayedParticlesGiveTheFirstStepItsField) {
  constexpr int kBefore = 8;
  auto column = [](const VecInt3D& c) { return c.x < 4 && c.y < 9; };
  LiquidScene unbroken(3, 12, 0.005);
  unbroken.FillLattice(column);
  unbroken.Sync();
  for (int s = 0; s < kBefore; ++s) ASSERT_TRUE(unbroken.Substep());
  std::vector<std::pair<Vec3D<double>, Vec3D<double>>> played;
  for (const TolumParticle* p : unbroken.Particles()) played.emplace_back(p->position, p->velocity);
  const double bound = unbroken.Solver()->GetSquaredSpeedBound();
  ASSERT_TRUE(unbroken.Substep());
  const std::vector<TolumParticle*> expected = unbroken.Particles();

  std::vector<double> first;
  for (LONG workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    LiquidScene goOn(workers, 12, 0.005);
    for (const auto& [position, velocity] : played) {
      TolumParticle* p = goOn.Group()->NewParticle(kLiquidType);
      p->position = position;
      p->velocity = velocity;
    }
    // The played frame leaves the particles as the file holds them; the next one the cache no
    // longer plays.
    goOn.Group()->SetState(kStateLoadedFromCache, true);
    goOn.Group()->SetTypeFromCache(kLiquidType);
    goOn.Sync();
    ASSERT_TRUE(goOn.Substep());
    for (std::size_t i = 0; i < played.size(); ++i) {
      ASSERT_EQ(goOn.Particles()[i]->position, played[i].first) << i;
      ASSERT_EQ(goOn.Particles()[i]->velocity, played[i].second) << i;
    }
    goOn.Group()->SetState(kStateLoadedFromCache, false);
    goOn.Group()->ClearTypeFromCache(kLiquidType);
    goOn.Sync();
    EXPECT_NEAR(std::sqrt(goOn.Solver()->GetSquaredSpeedBound()), std::sqrt(bound), 0.25 * std::sqrt(bound));
    ASSERT_TRUE(goOn.Substep());
    const std::vector<TolumParticle*> now = goOn.Particles();
    ASSERT_EQ(now.size(), expected.size());
    double moved = 0.0, apart = 0.0;
    std::vector<double> state;
    for (std::size_t i = 0; i < now.size(); ++i) {
      moved = std::max(moved, Length(expected[i]->position - played[i].first));
      apart = std::max(apart, Length(now[i]->position - expected[i]->position));
      for (int a = 0; a < 3; ++a) state.push_back(now[i]->position[a]);
    }
    ASSERT_GT(moved, 0.0);
    EXPECT_LT(apart, 0.1 * moved);
    if (first.empty()) first = state;
    EXPECT_EQ(std::memcmp(state.data(), first.data(), state.size() * sizeof(double)), 0);
  }
}

}  // namespace
