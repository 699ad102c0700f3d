// Test support for the liquid solver: a host document whose root holds a liquid container (plug-in
// id 1300003, a plain node of the root type) of n cells a side at the origin, every side closed,
// one particle group in its list 1201, particle advection of the group's liquid particles through
// the solver, and a content box the size of the container, so that the solver grid is the whole
// container plus its wall layer. The container gets the solver settings of its initial values
// (density 1000, conjugate gradient at accuracy 0.5, 3 extrapolation layers, FLIP ratio 0.96);
// every other parameter takes the engine's fallback. Substeps run through the scene.
//
//   water_test::LiquidScene w(3, 16);                    // 3 workers, 16 cells a side
//   w.FillLattice([](const VecInt3D& c) { return c.y < 8; });
//   w.Sync();
//   for (int s = 0; s < 10; ++s) w.Substep();
//   w.Solver()->GetSurfaceGrid();
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "fluids/gas_test_fixture.h"
#include "fluids/water_solver.h"
#include "operators/particle_advection.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

namespace water_test {

using namespace gas_test;

constexpr LONG kLiquidContainer = 1300003;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kAdvectionNode = 1300126;
constexpr LONG kLiquidType = 2;

enum : LONG {
  kGroups = WaterSolver::kParamGroups,
  kRefresh = WaterSolver::kParamRefreshCached,
  kFlipRatio = HybridFlip::kParamFlipRatio,
  kGather = HybridFlip::kParamGather,
  kLevelsetMode = ParticleToLevelset::kParamMode,
  kCountThreshold = ParticleToLevelset::kParamCountThreshold,
};

inline constexpr EngineClassRow kWaterRows[] = {
    {kLiquidContainer, MakeEngineObject<WaterSolver>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kAdvectionNode, MakeEngineObject<ParticleAdvection>},
    {kBoxNode, MakeEngineObject<EmittingBox>},
};

struct LiquidScene {
  // `cells` a side at cell size 0.1; substeps of `step`, time already simulated.
  explicit LiquidScene(LONG workers = 1, std::int32_t cells = 16, double step = 0.01,
                       std::initializer_list<std::pair<LONG, GeData>> params = {}, bool listGroup = true)
      : factory(kWaterRows), n(cells) {
    RegisterRootType();
    for (const EngineClassRow& r : kWaterRows) RegisterPlainNode(r.pluginId);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<GasTestScene>(root);
    scene->SetFactory(&factory);
    scene->UpdateDomain(1.0, 1.0, kCell);
    scene->GetFrameTime().step = step;
    scene->GetFrameTime().simulatedTime = 1.0;
    scene->SetThreads(workers);
    scene->SetTimeMoved(true);

    container = doc.Add(kLiquidContainer, "liquid", root);
    hostkit::SetParam(container, kSize, GeData(Vector(n * kCell)));
    hostkit::SetParam(container, kMargin, GeData(LONG(n)));
    hostkit::SetParam(container, Grid_Incompressibility::kParamDensity, GeData(1000.0));
    hostkit::SetParam(container, kLinearSolver, GeData(LONG(Grid_Incompressibility::kConjugateGradient)));
    hostkit::SetParam(container, kParamSolverIterations, GeData(LONG(200)));
    hostkit::SetParam(container, kParamSolverAccuracy, GeData(0.5));
    hostkit::SetParam(container, kParamPreconditionerMinDiagonal, GeData(0.25));
    hostkit::SetParam(container, kParamPreconditionerModification, GeData(0.97));
    hostkit::SetParam(container, kLayers, GeData(LONG(3)));
    hostkit::SetParam(container, kFlipRatio, GeData(0.96));
    for (const auto& [id, value] : params) hostkit::SetParam(container, id, value);

    groupNode = doc.Add(kGroupNode, "water", root);
    if (listGroup) hostkit::AddToList(container, kGroups, groupNode, 2);
    advection = doc.Add(kAdvectionNode, "advect", root);
    hostkit::SetParam(advection, ParticleAdvection::kParamGroup, GeData(static_cast<BaseList2D*>(groupNode)));
    hostkit::AddToList(advection, ParticleAdvection::kParamSolvers, container, 0);
    hostkit::SetParam(advection, ParticleAdvection::kParamVelocitySource, GeData(LONG(ParticleAdvection::kSourceSolver)));
    hostkit::SetParam(advection, ParticleAdvection::kParamCollisionMode, GeData(LONG(2)));
    hostkit::SetParam(advection, ParticleAdvection::kParamParticleType, GeData(kLiquidType));

    BaseObject* box = doc.Add(kBoxNode, "content", root);
    hostkit::SetParam(box, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(box, kParamBoxMax, GeData(Vector(n * kCell)));
    scene->SyncWithHost(doc.doc());
  }

  // Engine objects for new nodes, then the frame's broadcast: parameters, links, dirty state.
  void Sync() {
    scene->SyncWithHost(doc.doc());
    scene->SetStage(kStageStartSimulation);
    scene->BroadcastStage();
  }
  // Stages 2 to 16 through the scene.
  bool Substep() { return scene->RunSimulationPass(false); }

  ParticleGroup* Group() const {
    return dynamic_cast<ParticleGroup*>(
        scene->FindObject(groupNode, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
  }
  WaterSolver* Solver() const {
    return dynamic_cast<WaterSolver*>(scene->GetContainer(kCategorySolver).Find(container));
  }
  TolumParticle* Put(const Vec3D<double>& cellCoordinates, const Vec3D<double>& velocity = {},
                     std::int32_t type = kLiquidType) {
    TolumParticle* p = Group()->NewParticle(type);
    p->position = cellCoordinates * kCell;
    p->velocity = velocity;
    return p;
  }
  // 8 particles at rest on a regular 2 x 2 x 2 lattice in every cell of the container that `liquid`
  // accepts.
  void FillLattice(const std::function<bool(const VecInt3D&)>& liquid) {
    for (std::int32_t k = 0; k < n; ++k)
      for (std::int32_t j = 0; j < n; ++j)
        for (std::int32_t i = 0; i < n; ++i) {
          if (!liquid(VecInt3D(i, j, k))) continue;
          for (int q = 0; q < 8; ++q)
            Put(Vec3D<double>(i + 0.25 + 0.5 * (q & 1), j + 0.25 + 0.5 * ((q >> 1) & 1), k + 0.25 + 0.5 * (q >> 2)));
        }
  }
  std::vector<TolumParticle*> Particles(std::int32_t type = kLiquidType) const {
    std::vector<TolumParticle*> all;
    const ParticleFactory* f = Group()->GetFactoryConst(type);
    for (std::int32_t i = 0; f && i < f->GetLiveCount(0); ++i) all.push_back(f->GetParticle(i));
    return all;
  }
  // Cells of the surface grid below 0, the outer layer left out.
  std::int64_t LiquidCells() const {
    const EGrid<double, double>* phi = Solver()->GetSurfaceGrid();
    std::int64_t count = 0;
    for (std::int32_t k = 1; phi && k + 1 < phi->nz; ++k)
      for (std::int32_t j = 1; j + 1 < phi->ny; ++j)
        for (std::int32_t i = 1; i + 1 < phi->nx; ++i) count += phi->At(i, j, k) < 0.0;
    return count;
  }
  // Positions and velocities of the liquid particles, then every face and surface cell.
  std::vector<double> State() const {
    std::vector<double> all;
    for (const TolumParticle* p : Particles())
      for (int a = 0; a < 3; ++a) {
        all.push_back(p->position[a]);
        all.push_back(p->velocity[a]);
      }
    WaterSolver* s = Solver();
    for (int c = 0; c < 3; ++c)
      if (const DGrid* g = s->GetVelocityChannel()->GetGrid(c)) all.insert(all.end(), g->cells, g->cells + g->count);
    if (const DGrid* phi = s->GetSurfaceGrid()) all.insert(all.end(), phi->cells, phi->cells + phi->count);
    return all;
  }

  hostkit::DocFixture doc;
  EngineFactory factory;
  std::int32_t n;
  BaseObject* root = nullptr;
  BaseObject* container = nullptr;
  BaseObject* groupNode = nullptr;
  BaseObject* advection = nullptr;
  std::unique_ptr<GasTestScene> scene;
};

}  // namespace water_test
