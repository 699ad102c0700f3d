// Test support for the gas solver: a host document whose root holds a gas container (plug-in id
// 1300002, a plain node of the root type) and the nodes a test adds, with this file's own factory
// rows; the scene is stepped stage by stage or by whole simulation passes. The container gets the
// size and the density and linear-solver settings of its initial values (the engine's fallbacks
// there, density 0 and no iterations, leave no working projection); every other parameter the
// test does not set takes the engine's fallback.
//
//   gas_test::GasScene g(3);                     // 3 workers
//   g.Container({{gas_test::kMargin, GeData(LONG(0))}});
//   g.AddBox({0.35, 0.35, 0.35}, {0.85, 0.85, 0.85});
//   g.Sync();                                    // engine objects, parameters, links, dirty state
//   g.Bounds();                                  // the scene's bounds stage
//   g.Stage(kStageEmitters); ...                 // or g.Pass() for stages 2 to 16
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "fluids/fluid_solver.h"
#include "forces/force_buoyancy.h"
#include "forces/force_gravity.h"

namespace gas_test {

using namespace grid_ops;

constexpr LONG kContainerNode = 1300002;
constexpr LONG kLiquidNode = 1399020;  // a test container whose solver reports the liquid type

enum : LONG {
  kMargin = FluidSolver::kParamMargin,
  kSize = FluidSolver::kParamContainerSize,
  kLinearSolver = Grid_Incompressibility::kParamLinearSolver,
  kLayers = GridExtrapolation::kParamLayers,
};

// The gas solver's whole road under the liquid solver's type id.
class LiquidSolver : public FluidSolver {
 public:
  using FluidSolver::FluidSolver;
  int GetTypeId() const override { return kTypeWaterSolver; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class GasTestScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
  void SetTimeMoved(bool on) { sceneState_ = on ? (sceneState_ | kSceneTimeChanged) : (sceneState_ & ~kSceneTimeChanged); }
};

// Content that changes whenever the scene's time moves, as an emitter does: a scene of a solver,
// forces and static content alone would never start to simulate.
class EmittingBox : public BoxBounds {
 public:
  using BoxBounds::BoxBounds;
  iBase* Clone() const override { return CloneAs(*this); }
  void SyncDirtyState() override {
    BoxBounds::SyncDirtyState();
    if (scene_ && scene_->HasSceneState(kSceneTimeChanged)) MarkDirty(false);
  }
};

inline constexpr EngineClassRow kGasRows[] = {
    {kContainerNode, MakeEngineObject<FluidSolver>},
    {kLiquidNode, MakeEngineObject<LiquidSolver>},
    {kGravityNode, MakeEngineObject<Force_Gravity>},
    {kBuoyancyNode, MakeEngineObject<Force_Buoyancy>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, DGrid>>},
    {kBoxNode, MakeEngineObject<EmittingBox>},
};

struct GasScene {
  // The domain at cell size 0.1 with host and simulation units alike; substeps of `step`, time
  // already simulated, so the solver runs.
  explicit GasScene(LONG workers = 1, double step = 0.04) : factory(kGasRows) {
    RegisterRootType();
    for (const EngineClassRow& r : kGasRows) RegisterPlainNode(r.pluginId);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<GasTestScene>(root);
    scene->SetFactory(&factory);
    scene->UpdateDomain(1.0, 1.0, kCell);
    scene->GetFrameTime().step = step;
    scene->GetFrameTime().simulatedTime = 1.0;
    scene->SetThreads(workers);
    scene->SetTimeMoved(true);
  }

  // A container 1.2 a side (12 cells) with its low corner at the origin, every side closed.
  BaseObject* Container(std::initializer_list<std::pair<LONG, GeData>> params = {}, LONG type = kContainerNode) {
    container = doc.Add(type, "gas", root);
    hostkit::SetParam(container, kSize, GeData(Vector(1.2)));
    hostkit::SetParam(container, Grid_Incompressibility::kParamDensity, GeData(1.23));
    hostkit::SetParam(container, kParamSolverIterations, GeData(LONG(200)));
    hostkit::SetParam(container, kParamSolverAccuracy, GeData(0.5));
    hostkit::SetParam(container, kParamPreconditionerMinDiagonal, GeData(0.25));
    hostkit::SetParam(container, kParamPreconditionerModification, GeData(0.97));
    for (const auto& [id, value] : params) hostkit::SetParam(container, id, value);
    return container;
  }
  // Content for the scene's bounds.
  BaseObject* AddBox(const Vec3D<double>& lo, const Vec3D<double>& hi) {
    BaseObject* box = doc.Add(kBoxNode, "content", root);
    hostkit::SetParam(box, kParamBoxMin, GeData(ToVector(lo)));
    hostkit::SetParam(box, kParamBoxMax, GeData(ToVector(hi)));
    return box;
  }
  // A gravity force of the given strength along -y (9.81 per second squared at strength 1).
  BaseObject* AddGravity(double strength) {
    BaseObject* g = doc.Add(kGravityNode, "gravity", root);
    hostkit::SetParam(g, Force_Gravity::kParamDirection, GeData(Vector(0, -9.81, 0)));
    hostkit::SetParam(g, Force_Gravity::kParamStrength, GeData(strength));
    return g;
  }

  // Engine objects for new nodes, then the frame's broadcast: parameters, links, dirty state.
  void Sync() {
    scene->SyncWithHost(doc.doc());
    scene->SetStage(kStageStartSimulation);
    scene->BroadcastStage();
  }
  // The scene's bounds stage: the content box, then the solver's restriction and fit.
  bool Bounds() {
    Vec3D<double> min(kHuge, kHuge, kHuge), max(-kHuge, -kHuge, -kHuge);
    for (LONG c : {1, 2, 3, 4, 6, 7, 8})
      for (const auto& [host, obj] : scene->GetContainer(c))
        if (obj->HasState(kStateEnabled | kStateFollowsSceneBounds)) obj->ExtendBounds(min, max);
    Solver()->ExtendBounds(min, max);
    return Solver()->HasState(kStateDataReady) && Solver()->FitToBounds(min, max);
  }
  // One stage of the solver as the scene runs a serial object.
  void Stage(LONG stage) {
    scene->SetStage(stage);
    EvaluationThreadData serial;
    serial.lastThread = TRUE;
    FluidSolver* s = Solver();
    s->Prepare(0);
    s->PrepareExecute(0);
    s->Execute(serial);
    s->Finish();
  }
  // Stages 2 to 16 through the scene.
  bool Pass() { return scene->RunSimulationPass(false); }
  void EndFrame() {
    scene->SetStage(kStageFinishVisual);
    scene->BroadcastStage();
  }

  FluidSolver* Solver() const {
    return dynamic_cast<FluidSolver*>(scene->GetContainer(kCategorySolver).Find(container));
  }
  DGrid& Face(int c) const { return *Solver()->GetVelocityChannel()->GetGrid(c); }
  // Every face of the three grids, u then v then w.
  std::vector<double> Velocities() const {
    std::vector<double> all;
    for (int c = 0; c < 3; ++c) all.insert(all.end(), Face(c).cells, Face(c).cells + Face(c).count);
    return all;
  }
  void RandomVelocities(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int c = 0; c < 3; ++c)
      for (std::int64_t i = 0; i < Face(c).count; ++i) Face(c).cells[i] = u(rng);
  }

  static constexpr double kHuge = 1.7976931348623157e308;
  hostkit::DocFixture doc;
  EngineFactory factory;
  BaseObject* root = nullptr;
  BaseObject* container = nullptr;
  std::unique_ptr<GasTestScene> scene;
};

}  // namespace gas_test
