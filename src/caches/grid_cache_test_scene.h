// Test support: a scene with a grid cache node and the grid objects it records (a stand-in fluid
// solver with face velocities, scalar and vector channels), each fitted to an n^3 box of 0.1
// cells, and the stage calls the frame driver makes of a cache:
//
//   grid_cache_test::CacheScene s(folder, 8);
//   BaseObject* smoke = s.AddChannel(grid_cache_test::kScalarNode, "smoke");
//   s.Build();                          // engine objects made and fitted
//   s.Fill(1);                          // seeded values in every grid
//   s.SetFrame(3);
//   s.Run(kStageSaveCache);             // writes <folder>/smoke00003.cache
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "caches/cache_test_stages.h"
#include "caches/grid_cacher.h"
#include "core/channel.h"
#include "core/evaluation_thread_data.h"
#include "core/scene_test_fixture.h"
#include "solvers/fluid_step_owner.h"
#include "surfacing/surface_reconstructor.h"

namespace grid_cache_test {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kCacheNode = 1300098;
constexpr LONG kScalarNode = 1300027;
constexpr LONG kVectorNode = 1300030;
constexpr LONG kSolverNode = 1399100;  // the stand-in solver
constexpr LONG kBareNode = 1399101;    // an object without grids
constexpr LONG kGroupNode = 1300036;
constexpr LONG kReconstructorNode = 1300032;
constexpr double kCell = 0.1;

// Holds the velocity channel, the divergence source and the cached domain the way the gas solver
// does.
class StandInSolver : public iObject, public iFluidStepOwner, public iCachedDomainHolder {
 public:
  StandInSolver(BaseObject* host, TolumScene* scene)
      : iObject(host, scene), velocity(host, scene), boundary(host, scene), divergence(host, scene) {}
  int GetTypeId() const override { return kTypeFluidSolver; }
  int GetCategory() const override { return kCategorySolver; }
  VelocityChannel* GetVelocityChannel() override { return &velocity; }
  GridBoundary* GetGridBoundary() override { return &boundary; }
  Grid_VolumeFractions* GetSolidFractions() override { return nullptr; }
  ScalarChannelD* GetDivergenceSource() override { return &divergence; }
  GridDomain& GetCacheDomain() override { return domain; }
  iBase* Clone() const override { return nullptr; }

  VelocityChannel velocity;
  GridBoundary boundary;
  ScalarChannelD divergence;
  GridDomain domain;
};

using ScalarChannel = ScalarGridChannel<double, EGrid<double, double>>;
using VectorChannel = VectorGridChannel<Vec3D<double>, EGrid<double, double>>;

inline constexpr EngineClassRow kRows[] = {
    {kCacheNode, MakeEngineObject<GridCacher>},
    {kScalarNode, MakeEngineObject<ScalarChannel>},
    {kVectorNode, MakeEngineObject<VectorChannel>},
    {kSolverNode, MakeEngineObject<StandInSolver>},
    {kBareNode, MakeEngineObject<scene_fixture::Tagged<0, kCategoryOperator>>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kReconstructorNode, MakeEngineObject<SurfaceReconstructor>},
};

struct CacheScene {
  CacheScene(const std::filesystem::path& folder, int n) : n(n), factory(kRows) {
    for (LONG id : {kCacheNode, kScalarNode, kVectorNode, kSolverNode, kBareNode, kGroupNode, kReconstructorNode})
      scene_fixture::RegisterNodeType(id);
    f.scene->SetFactory(&factory);
    f.scene->UpdateDomain(1.0, 1.0, kCell);
    f.scene->GetFrameController().SetDocument(f.doc.doc());
    cacheOp = f.AddNode(kCacheNode, "cache");
    hostkit::SetParam(cacheOp, kCacheParamFolderChoice, GeData(LONG(1)));
    hostkit::SetParam(cacheOp, kCacheParamFolder, GeData(String(folder.string())));
    hostkit::SetParam(cacheOp, kCacheParamName, GeData(String("smoke")));
    hostkit::SetParam(cacheOp, kCacheParamMode, GeData(LONG(2)));
  }

  // A node of `type` under the root, listed in the cache's 1012.
  BaseObject* AddChannel(LONG type, const char* name) {
    BaseObject* op = f.AddNode(type, name);
    hostkit::AddToList(cacheOp, kCacheParamObjects, op, 1);
    listed.push_back(op);
    return op;
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(cacheOp, id, value); }

  // Engine objects made; every grid fitted to the box from `origin`.
  void Build(const Vec3D<double>& origin = Vec3D<double>()) {
    f.Sync();
    const Vec3D<double> hi = origin + Vec3D<double>(n * kCell, n * kCell, n * kCell);
    for (BaseObject* op : listed) {
      iBase* obj = f.Obj(op);
      if (auto* s = dynamic_cast<StandInSolver*>(obj)) {
        s->velocity.ReadParameters(0);
        ok = s->velocity.FitToBounds(origin, hi) && s->divergence.FitToBounds(origin, hi) && ok;
      } else if (obj && obj->GetTypeId() != 0) {
        obj->ReadParameters(0);
        ok = obj->FitToBounds(origin, hi) && ok;
      }
    }
  }
  GridCacher* Cache() const { return dynamic_cast<GridCacher*>(f.Obj(cacheOp)); }
  iBase* Obj(BaseObject* op) const { return f.Obj(op); }
  // Every grid of every listed object, in link and component order.
  std::vector<CacheGrid*> Grids() const {
    std::vector<CacheGrid*> out;
    for (BaseObject* op : listed)
      for (int c = 0; c < 3; ++c)
        if (CacheGrid* g = GetCacheGrid(f.Obj(op), c)) out.push_back(g);
    return out;
  }
  void Fill(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (CacheGrid* g : Grids())
      for (std::int64_t i = 0; i < g->count; ++i) g->cells[i] = u(rng);
  }
  void FillWith(double v) {
    for (CacheGrid* g : Grids()) std::fill(g->cells, g->cells + g->count, v);
  }
  std::vector<std::vector<double>> Values() const {
    std::vector<std::vector<double>> out;
    for (CacheGrid* g : Grids()) out.emplace_back(g->cells, g->cells + g->count);
    return out;
  }
  // The document at `frame` and the scene's frame bookkeeping taken from it.
  void SetFrame(LONG frame) { cache_test::SetFrame(f, frame); }
  void Run(LONG stage) { cache_test::RunStage(*f.scene, Cache(), stage); }
  // Records the current frame (stages 0 and 17).
  void Record() {
    Run(kStageLoadCache);
    Run(kStageSaveCache);
  }
  // Plays the current frame back (stages 0 and 5).
  void PlayBack() {
    Run(kStageLoadCache);
    Run(kStageEmitters);
  }

  int n;
  bool ok = true;
  scene_fixture::SceneFixture f;
  EngineFactory factory;
  BaseObject* cacheOp = nullptr;
  std::vector<BaseObject*> listed;
};

}  // namespace grid_cache_test
