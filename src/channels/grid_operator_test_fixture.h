// Test support for grid operators and grid forces: a scene at cell size 0.1 whose simulation and
// host spaces agree, built from host nodes under the real plug-in ids (plain instances of the root
// type) with this file's own factory rows, a stand-in gas solver (category 5) that owns a
// velocity channel and a boundary, and helpers to fill grids and run nodes as the scene does.
//
//   grid_ops::OpScene s;
//   BaseObject* ch = s.AddScalarChannel("density", 0.0, 1.0);
//   BaseObject* solver = s.AddSolver("gas");
//   s.Build();                                   // engine objects, links, grids on the box
//   s.Scalar(ch)->GetGrid(0)->At(5, 5, 5) = 1.0;
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "channels/grid_advection.h"
#include "channels/grid_cooling.h"
#include "channels/grid_diffusion.h"
#include "constraints/constraint.h"
#include "core/direction_source.h"
#include "core/duration.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "nodebase/server_object.h"
#include "hostkit/hostkit.h"
#include "particles/grid_emission_settings.h"
#include "solvers/grid_solver_access.h"

namespace grid_ops {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using DGrid = EGrid<double, double>;

constexpr double kCell = 0.1;

// Real plug-in ids.
constexpr LONG kDiffusionNode = 1300001;
constexpr LONG kSolverNode = 1300002;
constexpr LONG kGravityNode = 1300014;
constexpr LONG kBuoyancyNode = 1300015;
constexpr LONG kSettingsNode = 1300024;
constexpr LONG kScalarNode = 1300027;
constexpr LONG kFireNode = 1300029;
constexpr LONG kVectorNode = 1300030;
constexpr LONG kCoolingNode = 1300041;
constexpr LONG kDissipationNode = 1300116;
constexpr LONG kAdvectionNode = 1300122;
constexpr LONG kDurationNode = 1028240;
// Test classes.
constexpr LONG kCutNode = 1399010;        // a constraint that zeroes x below a limit
constexpr LONG kDirectionNode = 1399011;  // a fixed direction source
constexpr LONG kBoxNode = 1399012;        // a fixed box for the scene's bounds

// Parameters of the test classes.
enum : LONG {
  kParamBoxMin = 9101,
  kParamBoxMax = 9102,
  kParamCellsPerStep = 9103,  // the stand-in solver's uniform velocity, in cells per substep
  kParamMarkWalls = 9104,     // non-zero: the stand-in solver marks its closed walls after each fit
  kParamCutBelow = 9201,
  kParamFixedDirection = 9301,
};

// Zeroes the factor where x lies below the limit; counts its preparations.
class CutConstraint : public Constraint {
 public:
  CutConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!Constraint::ReadParameters(flags)) return false;
    limit_ = handle_.GetDouble(kParamCutBelow, 0.0);
    return true;
  }
  void Prepare(void*) override { ++prepared; }
  bool Evaluate(const Vec3D<double>& p, double& factor, void*, LONG) override {
    if (p.x < limit_) factor = 0.0;
    return true;
  }
  int prepared = 0;

 private:
  double limit_ = 0.0;
};

class FixedDirection : public iBase, public iDirectionSource {
 public:
  FixedDirection(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  int GetCategory() const override { return kCategorySettings; }
  int GetTypeId() const override { return kTypeAlignmentVector; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!iBase::ReadParameters(flags)) return false;
    direction_ = handle_.GetVector(kParamFixedDirection, Vec3D<double>{});
    return true;
  }
  Vec3D<double> GetDirectionAt(const Vec3D<double>&, std::int64_t) override { return direction_; }

 private:
  Vec3D<double> direction_;
};

// What an emitter does for the scene's bounds: a fixed box (parameters 9101/9102).
class BoxBounds : public iObject {
 public:
  BoxBounds(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetCategory() const override { return kCategoryEmitter; }
  iBase* Clone() const override { return CloneAs(*this); }
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override {
    const Vec3D<double> lo = handle_.GetVector(kParamBoxMin, Vec3D<double>{}), hi = handle_.GetVector(kParamBoxMax, {});
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], lo[a]);
      max[a] = std::max(max[a], hi[a]);
    }
  }
};

// A gas solver as far as grid operators see it: a velocity channel that keeps its previous step
// and a boundary, both fitted to the solver's own box (parameters 9101/9102).
class StandInSolver : public iObject, public iGridSolverAccess {
 public:
  StandInSolver(BaseObject* host, TolumScene* scene) : iObject(host, scene), velocity_(host, scene), boundary_(host, scene) {
    velocity_.SetKeepPrevious(true);
  }
  StandInSolver(const StandInSolver& other) = delete;
  int GetTypeId() const override { return kTypeFluidSolver; }
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return nullptr; }
  bool ReadParameters(int flags) override {
    if (!iObject::ReadParameters(flags)) return false;
    boxMin_ = handle_.GetVector(kParamBoxMin, Vec3D<double>{0, 0, 0});
    boxMax_ = handle_.GetVector(kParamBoxMax, Vec3D<double>{1, 1, 1});
    cellsPerStep_ = handle_.GetVector(kParamCellsPerStep, cellsPerStep_);
    markWalls_ = handle_.GetLong(kParamMarkWalls, 0) != 0;
    return boundary_.ReadParameters(flags);
  }
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override {
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], boxMin_[a]);
      max[a] = std::max(max[a], boxMax_[a]);
    }
  }
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override {
    const bool ok = velocity_.FitToBounds(min, max) && boundary_.FitToBounds(min, max);
    if (ok && cellsPerStep_ != Vec3D<double>{}) SetUniformVelocity(cellsPerStep_);
    if (ok && markWalls_) boundary_.MarkVolumeSolids(0, boundary_.GetSolidGrid()->nz);
    SetState(kStateDataReady, ok);
    return ok;
  }
  VelocityChannel* GetVelocityChannel() override { return &velocity_; }
  GridBoundary* GetGridBoundary() override { return &boundary_; }

  // Every face, current and previous, moves cellsPerStep cells in one substep of the scene's
  // step as the advection takes it (single precision).
  void SetUniformVelocity(const Vec3D<double>& cellsPerStep) {
    cellsPerStep_ = cellsPerStep;
    const double dt = static_cast<double>(static_cast<float>(frameTime_->step));
    for (int c = 0; c < 3; ++c) {
      const double cs = static_cast<double>(velocity_.GetGrid(c)->placement.cellSize);
      velocity_.GetGrid(c)->Fill(cellsPerStep[c] * cs / dt);
      velocity_.GetPreviousGrid(c)->Fill(cellsPerStep[c] * cs / dt);
    }
  }

 private:
  VelocityChannel velocity_;
  GridBoundary boundary_;
  Vec3D<double> boxMin_, boxMax_{1, 1, 1};
  Vec3D<double> cellsPerStep_;
  bool markWalls_ = false;
};

class TestScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

inline constexpr EngineClassRow kRows[] = {
    {kDiffusionNode, MakeEngineObject<GridDiffusion>},
    {kSolverNode, MakeEngineObject<StandInSolver>},
    {kSettingsNode, MakeEngineObject<GridEmissionSettings>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, DGrid>>},
    {kFireNode, MakeEngineObject<FireGridChannel<double, DGrid>>},
    {kVectorNode, MakeEngineObject<VectorGridChannel<Vec3D<double>, DGrid>>},
    {kCoolingNode, MakeEngineObject<GridCooling>},
    {kDissipationNode, MakeEngineObject<GridDissipate>},
    {kAdvectionNode, MakeEngineObject<GridAdvection>},
    {kDurationNode, MakeEngineObject<Duration>},
    {kCutNode, MakeEngineObject<CutConstraint>},
    {kDirectionNode, MakeEngineObject<FixedDirection>},
    {kBoxNode, MakeEngineObject<BoxBounds>},
};

inline void RegisterPlainNode(LONG id) {
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Test " + LongToString(id);
  t.bases = {kSceneRootType};
  hostimpl::RegisterNodeType(t);
}

// The scene root type with its host class, so that a document's scene hook finds the roots.
inline void RegisterRootType() {
  if (hostimpl::FindNodeType(kSceneRootType)) return;
  hostimpl::NodeType t;
  t.id = kSceneRootType;
  t.name = "Tolum Scene";
  t.alloc = hostkit::AllocData<C4D_Server_Object>;
  hostimpl::RegisterNodeType(t);
}

inline Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

// A scene over a document; objects come from `rows` (kRows by default, others may add theirs).
struct OpScene {
  explicit OpScene(std::span<const EngineClassRow> rows = kRows, double step = 0.04, double cellSize = kCell)
      : factory(rows), cell(cellSize) {
    RegisterRootType();
    for (const EngineClassRow& r : rows) RegisterPlainNode(r.pluginId);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<TestScene>(root);
    scene->SetFactory(&factory);
    scene->UpdateDomain(1.0, 1.0, cell);
    scene->GetFrameTime().step = step;
    scene->GetFrameTime().simulatedTime = 0.0;
  }

  BaseObject* Add(LONG type, const char* name) { return doc.Add(type, name, root); }
  BaseObject* AddScalarChannel(const char* name, double minimum, double maximum, LONG type = kScalarNode) {
    BaseObject* op = Add(type, name);
    hostkit::SetParam(op, kChannelParamMinimum, GeData(minimum));
    hostkit::SetParam(op, kChannelParamMaximum, GeData(maximum));
    hostkit::SetParam(op, kChannelParamKeepPrevious, GeData(TRUE));
    return op;
  }
  BaseObject* AddVectorChannel(const char* name, double minimum, double maximum) {
    BaseObject* op = Add(kVectorNode, name);
    hostkit::SetParam(op, kChannelParamMinimum, GeData(Vector(minimum)));
    hostkit::SetParam(op, kChannelParamMaximum, GeData(Vector(maximum)));
    hostkit::SetParam(op, kChannelParamKeepPrevious, GeData(TRUE));
    return op;
  }
  // A solver over [0, n cells)^3, 12 cells a side by default.
  BaseObject* AddSolver(const char* name, VecInt3D cells = VecInt3D{12, 12, 12}) {
    BaseObject* op = Add(kSolverNode, name);
    box = Vec3D<double>{cells.x * cell, cells.y * cell, cells.z * cell};
    hostkit::SetParam(op, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(op, kParamBoxMax, GeData(ToVector(box)));
    return op;
  }

  // Engine objects for every node; parameters, links; every object fitted to the box.
  void Build() {
    scene->SyncWithHost(doc.doc());
    for (LONG c : kSceneCategories)
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    for (LONG c : kSceneCategories)
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ResolveLinks(0);
    for (LONG c : kSceneCategories)
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->FitToBounds(Vec3D<double>{}, box);
  }
  iBase* Obj(const BaseList2D* host) const {
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(host)) return obj;
    return nullptr;
  }
  template <class T>
  T* As(const BaseList2D* host) const {
    return dynamic_cast<T*>(Obj(host));
  }
  ScalarGridChannelD* Scalar(const BaseList2D* host) const { return As<ScalarGridChannelD>(host); }
  VectorGridChannelD* Vector3(const BaseList2D* host) const { return As<VectorGridChannelD>(host); }
  StandInSolver* Solver(const BaseList2D* host) const { return As<StandInSolver>(host); }

  hostkit::DocFixture doc;
  EngineFactory factory;
  double cell = kCell;
  BaseObject* root = nullptr;
  std::unique_ptr<TestScene> scene;
  Vec3D<double> box{1.2, 1.2, 1.2};
};

// Every cell from f(i, j, k).
inline void FillGrid(DGrid& g, const std::function<double(std::int32_t, std::int32_t, std::int32_t)>& f) {
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i) g.At(i, j, k) = f(i, j, k);
}

inline std::vector<double> Cells(const DGrid& g) { return std::vector<double>(g.cells, g.cells + g.count); }

// A liquid as grid operators see it: the stand-in's faces and boundary with a level set of its own, negative below the
// plane y = level.
class StandInLiquid : public StandInSolver {
 public:
  using StandInSolver::StandInSolver;
  const EGrid<double, double>* GetSurfaceGrid() const override { return surface_.get(); }
  void SetLevel(double level) {
    const DGrid* solid = GetGridBoundary()->GetSolidGrid();
    surface_.reset(DGrid::NewScratch(solid, 3));
    const double h = double(solid->placement.cellSize);
    FillGrid(*surface_, [&](std::int32_t, std::int32_t j, std::int32_t) { return (j + 0.5) * h - level; });
  }

 private:
  struct Free {
    void operator()(DGrid* g) const { gDelete(g); }
  };
  std::unique_ptr<DGrid, Free> surface_;
};

// A deterministic field in [0, 1).
inline double Hash(std::int32_t i, std::int32_t j, std::int32_t k) {
  std::uint32_t h = static_cast<std::uint32_t>(i) * 73856093u ^ static_cast<std::uint32_t>(j) * 19349663u ^
                    static_cast<std::uint32_t>(k) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<double>(h % 10000u) / 10000.0;
}

// The scene's serial iterative loop.
inline void RunSerialIterative(iObject& node) {
  EvaluationThreadData serial;
  serial.lastThread = TRUE;
  while (node.NextIteration()) {
    node.Prepare(0);
    node.PrepareExecute(0);
    if (node.HasState(kStateDataReady)) node.Execute(serial);
    node.Finish();
  }
}

// The scene's pool: Execute on every worker at once, each with its own index; a single worker
// runs on the calling thread.
inline void RunPoolPass(iObject& node, LONG workers) {
  if (workers == 1) {
    EvaluationThreadData d;
    d.lastThread = TRUE;
    node.Execute(d);
    return;
  }
  std::vector<std::thread> threads;
  for (LONG t = 0; t < workers; ++t)
    threads.emplace_back([&node, t, workers] {
      EvaluationThreadData d;
      d.threadIndex = t;
      d.lastThread = t == workers - 1;
      node.Execute(d);
    });
  for (std::thread& t : threads) t.join();
}

inline void RunPool(iObject& node, LONG workers) {
  node.Prepare(0);
  node.PrepareExecute(0);
  RunPoolPass(node, workers);
  node.Finish();
}

// The iterative pool loop with a Prepare before every pass.
inline void RunIterativePool(iObject& node, LONG workers) {
  while (node.NextIteration()) {
    node.Prepare(0);
    node.PrepareExecute(0);
    RunPoolPass(node, workers);
    node.Finish();
  }
}

}  // namespace grid_ops
