// One gas solver substep beside the same work built from OpenVDB 10, on the state of a smoke plume:
// a document whose gas container (N cells a side, every side closed) holds a sphere volume that a
// grid emitter fills with density and temperature every substep, buoyancy on the force list and
// advection of both channels and of the velocity, run for some frames first. The substep is the
// force stage with that one buoyancy force, then the pressure stage: free-slip walls, the
// conjugate gradient with its incomplete-Cholesky factor to max|r| <= 1e-8 max|b|, the
// extrapolation and the no-slip walls. The peer takes the same velocities and channels: buoyancy
// through tools::foreach, tools::divergence, the Poisson solve with an incomplete-Cholesky
// preconditioner to the same residual, the pressure gradient subtracted. Both restart from the
// same state every iteration; ours and the peer run one after the other for each size and thread
// count. Prints ms per substep, iterations, max |div| after, the ratio, and the force passes'
// bytes per second against memcpy.
//
//   gas_solver_bench [--frames64=24] [--frames128=8] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/tools/GridOperators.h>
#include <openvdb/tools/PoissonSolver.h>
#include <openvdb/tools/ValueTransformer.h>

#include "bench_support.h"
#include "channels/channel_pair.h"
#include "emitters/grid_emitter.h"
#include "fluids/gas_test_fixture.h"
#include "geometry/bullet_world.h"
#include "geometry/mesh_node.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/test_sphere_mesh.h"
#include "geometry/volume_mesh.h"
#include "geometry/volume_nodes.h"
#include "nodebase/scene_hook.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace gas_test;
using hostimpl::NodeKind;

constexpr LONG kEmitterNode = 1300005;
constexpr LONG kPairNode = 1300012;
constexpr LONG kFps = 25;
constexpr double kSide = 3.2;
constexpr double kTarget = 1e-8;
constexpr double kAccuracy = 0.55;  // the container setting whose tolerance is kTarget
constexpr double kTemperatureCoefficient = 12.0;
constexpr double kDensityCoefficient = -0.5;

std::map<int, int> g_frames = {{64, 24}, {128, 8}};

inline constexpr EngineClassRow kPlumeRows[] = {
    {kContainerNode, MakeEngineObject<FluidSolver>},
    {kBuoyancyNode, MakeEngineObject<Force_Buoyancy>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, DGrid>>},
    {kAdvectionNode, MakeEngineObject<GridAdvection>},
    {kSettingsNode, MakeEngineObject<GridEmissionSettings>},
    {kPairNode, MakeEngineObject<ChannelPair>},
    {kEmitterNode, MakeEngineObject<ObjectGridEmitter<double>>},
    {mesh_fixture::kMeshNode, MakeEngineObject<Mesh>},
    {ID_TLVOLUME_OBJECT, MakeEngineObject<VolumeMesh>},
};

PolygonObject* MakeSphereObject(double radius, const Vec3D<double>& centre) {
  return geometry_test::MakePolygonObject(geometry_test::MakeIcosphere(radius, 2, centre));
}

// Node types and the engine factory, once for the process.
struct Registry {
  Registry() {
    mesh_fixture::RegisterTypes();
    hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>);
    hostkit::RegisterTestType(ID_TLVOLUME_OBJECT, NodeKind::Object, hostkit::AllocData<C4D_Volume_Object>);
    for (const EngineClassRow& r : kPlumeRows)
      if (r.pluginId != ID_TLVOLUME_OBJECT) RegisterPlainNode(r.pluginId);
    InstallEngineFactory(&factory);
    InstallPhysicsWorldMaker(&BulletWorld::Make);
  }
  hostkit::NodeTypeScope types{kSceneRootType,  ID_TOLUM_SCENE_HOOK, kContainerNode,          kBuoyancyNode,
                               kScalarNode,     kAdvectionNode,      kSettingsNode,           kPairNode,
                               kEmitterNode,    mesh_fixture::kMeshNode, ID_TLVOLUME_OBJECT, kObstacleTagType};
  EngineFactory factory{kPlumeRows};
};

// The plume document of one size, stepped some frames; the grids it had then, to restart from.
struct Plume {
  explicit Plume(int n) : cells(n) {
    static Registry registry;
    hostimpl::SetCPUCount(8);
    f.doc()->SetFps(kFps);
    root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(1.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(kSide / n));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(1000)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(0)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(199)));
    hostkit::SetParam(root, kRootMinSubsteps, GeData(LONG(0)));
    hostkit::SetParam(root, kRootCflNumber, GeData(1.0));

    gas = f.Add(kContainerNode, "gas", root);
    hostkit::SetParam(gas, kSize, GeData(Vector(kSide)));
    hostkit::SetParam(gas, kMargin, GeData(LONG(2 * n)));  // the grid is the whole container
    hostkit::SetParam(gas, Grid_Incompressibility::kParamDensity, GeData(1.23));
    hostkit::SetParam(gas, kParamSolverIterations, GeData(LONG(100000)));
    hostkit::SetParam(gas, kParamSolverAccuracy, GeData(kAccuracy));
    hostkit::SetParam(gas, kParamPreconditionerMinDiagonal, GeData(0.25));
    hostkit::SetParam(gas, kParamPreconditionerModification, GeData(0.97));

    density = AddChannel("density");
    temperature = AddChannel("temperature");
    BaseObject* buoyancy = f.Add(kBuoyancyNode, "buoyancy", root);
    hostkit::SetLinkParam(buoyancy, Force_Buoyancy::kParamTemperature, temperature);
    hostkit::SetLinkParam(buoyancy, Force_Buoyancy::kParamDensity, density);
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamDirection, GeData(Vector(0, 1, 0)));
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamTemperatureCoefficient, GeData(kTemperatureCoefficient));
    hostkit::SetParam(buoyancy, Force_Buoyancy::kParamDensityCoefficient, GeData(kDensityCoefficient));
    hostkit::AddToList(gas, VelocityGridEmitter::kParamForces, buoyancy);

    f.doc()->InsertObject(MakeSphereObject(0.4, {0.5 * kSide, 0.7, 0.5 * kSide}), nullptr, nullptr);
    BaseObject* sphere = f.doc()->GetFirstObject();
    BaseObject* mesh = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(mesh, Mesh::kParamGeometry, sphere);
    BaseObject* volume = f.Add(ID_TLVOLUME_OBJECT, "volume", root);
    hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, mesh);
    BaseObject* emitter = f.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitter, ObjectGridEmitter<double>::kParamSource, volume);
    AddEmission(emitter, density);
    AddEmission(emitter, temperature);
    for (BaseObject* channel : {density, temperature, static_cast<BaseObject*>(nullptr)}) {
      BaseObject* a = f.Add(kAdvectionNode, "advection", root);
      if (channel) hostkit::SetLinkParam(a, GridAdvection::kParamChannel, channel);
      hostkit::SetLinkParam(a, GridAdvection::kParamSolver, gas);
      hostkit::SetParam(a, GridAdvection::kParamScheme, GeData(LONG(1)));
      hostkit::SetParam(a, GridAdvection::kParamStrength, GeData(1.0));
    }
    for (frame = 0; frame < g_frames[n]; ++frame) StepFrame();
    step = Scene()->GetFrameTime().step;
    for (int c = 0; c < 3; ++c) saved[c] = Copy(*Solver()->GetVelocityChannel()->GetGrid(c));
    savedDensity = Copy(Channel(density));
    savedTemperature = Copy(Channel(temperature));
    workers = 8;
  }

  BaseObject* AddChannel(const char* name) {
    BaseObject* ch = f.Add(kScalarNode, name, root);
    hostkit::SetParam(ch, kChannelParamMinimum, GeData(0.0));
    hostkit::SetParam(ch, kChannelParamMaximum, GeData(1000.0));
    hostkit::SetParam(ch, kChannelParamInitial, GeData(0.0));
    hostkit::SetParam(ch, kChannelParamKeepPrevious, GeData(TRUE));
    return ch;
  }
  void AddEmission(BaseObject* emitter, BaseObject* channel) {
    BaseObject* settings = f.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settings, GridEmissionSettings::kParamWriteMode, GeData(LONG(kEmissionModeReplace)));
    hostkit::SetParam(settings, GridEmissionSettings::kParamPerSubstep, GeData(TRUE));
    hostkit::SetParam(settings, GridEmissionSettings::kParamValue, GeData(1.0));
    BaseObject* pair = f.Add(kPairNode, "pair", root);
    hostkit::SetLinkParam(pair, ChannelPair::kParamChannel, channel);
    hostkit::SetLinkParam(pair, ChannelPair::kParamSettings, settings);
    hostkit::AddToList(emitter, ObjectGridEmitter<double>::kParamChannelPairs, pair);
  }
  void StepFrame() {
    f.doc()->SetTime(BaseTime(frame, kFps));
    if (!f.Step()) std::fprintf(stderr, "frame %d of the %d plume failed\n", frame, cells);
  }

  TolumScene* Scene() {
    BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    return data ? data->FindSceneOfRoot(root) : nullptr;
  }
  FluidSolver* Solver() {
    return dynamic_cast<FluidSolver*>(Scene()->FindObject(gas, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny));
  }
  DGrid& Channel(BaseObject* host) {
    auto* c = dynamic_cast<ScalarChannelD*>(
        Scene()->FindObject(host, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
    return *c->GetGrid(0);
  }
  static std::vector<double> Copy(const DGrid& g) { return std::vector<double>(g.cells, g.cells + g.count); }
  static void Restore(DGrid& g, const std::vector<double>& v) { std::memcpy(g.cells, v.data(), v.size() * sizeof(double)); }

  // The scene's worker count follows the host's at a frame's start: one more frame, then the
  // saved grids again (the plume is alike for any worker count, so the state is the same).
  void UseWorkers(int n) {
    if (workers == n) return;
    hostimpl::SetCPUCount(n);
    StepFrame();
    ++frame;
    workers = n;
  }
  // The solver as between stages 5 and 11 of a substep, on the saved state.
  FluidSolver& Begin() {
    // The frame's end released every link; the frame's start resolves them again.
    Scene()->SetStage(kStageStartSimulation);
    Scene()->BroadcastStage();
    FluidSolver& s = *Solver();
    Restore(Channel(density), savedDensity);
    Restore(Channel(temperature), savedTemperature);
    Scene()->GetFrameTime().step = step;
    s.SetState(kStateDataReady | kStateDirty, true);
    s.GetGridBoundary()->SetState(kStateDataReady, true);
    Stage(s, kStageEmitters);  // the pool, the boundary and the face fractions
    return s;
  }
  void RestoreVelocity() {
    for (int c = 0; c < 3; ++c) Restore(*Solver()->GetVelocityChannel()->GetGrid(c), saved[c]);
  }
  void End(FluidSolver& s) {
    Stage(s, kStageFlip);
    s.SetState(kStateDataReady, true);
  }
  // One stage of the solver as the scene runs a serial object.
  void Stage(FluidSolver& s, LONG stage) {
    Scene()->SetStage(stage);
    EvaluationThreadData serial;
    serial.lastThread = TRUE;
    s.Prepare(0);
    s.PrepareExecute(0);
    s.Execute(serial);
    s.Finish();
  }

  int cells;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* gas = nullptr;
  BaseObject* density = nullptr;
  BaseObject* temperature = nullptr;
  int frame = 0;
  int workers = 0;
  double step = 0.0;
  std::vector<double> saved[3], savedDensity, savedTemperature;
};

Plume& PlumeOf(int n) {
  static std::map<int, std::unique_ptr<Plume>> plumes;
  auto& p = plumes[n];
  if (!p) p = std::make_unique<Plume>(n);
  return *p;
}

// Largest |div| over the interior cells, per unit time: `n` cells a side with the wall layers at 0
// and n - 1, a cell's low faces at its own index.
template <class Face>
double MaxDivergence(const VecInt3D& n, double cell, Face&& face) {
  double worst = 0.0;
  for (LONG k = 1; k < n.z - 1; ++k)
    for (LONG j = 1; j < n.y - 1; ++j)
      for (LONG i = 1; i < n.x - 1; ++i) {
        const double d = face(0, i + 1, j, k) - face(0, i, j, k) + face(1, i, j + 1, k) - face(1, i, j, k) +
                         face(2, i, j, k + 1) - face(2, i, j, k);
        worst = std::max(worst, std::fabs(d) / cell);
      }
  return worst;
}

struct Figures {
  int iterations = 0;
  double maxDivBefore = 0.0, maxDivAfter = 0.0, residual = 0.0;
};
std::map<std::string, Figures> g_figures;

std::string Key(const char* who, int n, int threads) {
  return std::string(who) + "/" + std::to_string(n) + "/" + std::to_string(threads);
}

void BM_Ours(benchmark::State& st, int n, int threads) {
  Plume& p = PlumeOf(n);
  p.UseWorkers(threads);
  FluidSolver& s = p.Begin();
  for (auto _ : st) {
    st.PauseTiming();
    p.RestoreVelocity();
    st.ResumeTiming();
    p.Stage(s, kStageForcesEmission);
    p.Stage(s, kStagePressure);
  }
  Figures& fig = g_figures[Key("ours", n, threads)];
  fig.iterations = int(s.GetProjection().GetCGSolver().GetLastIterations());
  VelocityChannel& v = *s.GetVelocityChannel();
  const DGrid* g[3] = {v.GetGrid(0), v.GetGrid(1), v.GetGrid(2)};
  auto face = [&](int c, LONG i, LONG j, LONG k) { return g[c]->At(i, j, k); };
  fig.maxDivAfter = MaxDivergence(g[0]->Resolution() - VecInt3D{1, 0, 0}, kSide / n, face);
  p.End(s);
  st.counters["iterations"] = fig.iterations;
  st.counters["max|div|"] = fig.maxDivAfter;
}

void BM_OurForces(benchmark::State& st, int n, int threads) {
  Plume& p = PlumeOf(n);
  p.UseWorkers(threads);
  FluidSolver& s = p.Begin();
  p.RestoreVelocity();
  for (auto _ : st) p.Stage(s, kStageForcesEmission);
  p.End(s);
  // Density and temperature read, v read and written.
  st.SetBytesProcessed(st.iterations() * std::int64_t(p.savedDensity.size()) * 4 * std::int64_t(sizeof(double)));
}

// The peer's grids: our cells at the same integer coordinates, the staggered velocity's voxel
// holding the three low faces of its cell as ours does.
struct Peer {
  explicit Peer(int n) : cells(n) {
    openvdb::initialize();
    Plume& p = PlumeOf(n);
    FluidSolver& s = *p.Solver();
    const DGrid& u = *s.GetVelocityChannel()->GetGrid(0);
    res = u.Resolution() - VecInt3D{1, 0, 0};  // cells, the wall layers included
    cell = kSide / n;
    step = p.step;
    auto transform = openvdb::math::Transform::createLinearTransform(cell);
    velocity = openvdb::Vec3dGrid::create(openvdb::Vec3d(0.0));
    velocity->setTransform(transform);
    velocity->setGridClass(openvdb::GRID_STAGGERED);
    density = openvdb::DoubleGrid::create(0.0);
    density->setTransform(transform->copy());
    temperature = openvdb::DoubleGrid::create(0.0);
    temperature->setTransform(transform->copy());
    auto va = velocity->getAccessor();
    auto da = density->getAccessor();
    auto ta = temperature->getAccessor();
    const DGrid& dg = p.Channel(p.density);
    auto at = [&](const std::vector<double>& v, LONG i, LONG j, LONG k) { return v[std::size_t(dg.Index(i, j, k))]; };
    auto face = [&](int c, LONG i, LONG j, LONG k) {
      return p.saved[c][std::size_t(s.GetVelocityChannel()->GetGrid(c)->Index(i, j, k))];
    };
    // The faces of the interior cells and the high wall faces; wall-layer cells stay inactive.
    for (LONG k = 1; k < res.z; ++k)
      for (LONG j = 1; j < res.y; ++j)
        for (LONG i = 1; i < res.x; ++i) {
          const bool inside = i < res.x - 1 && j < res.y - 1 && k < res.z - 1;
          const openvdb::Coord c(i, j, k);
          va.setValue(c, openvdb::Vec3d(face(0, i, j, k), face(1, i, j, k), face(2, i, j, k)));
          if (!inside) continue;
          da.setValue(c, at(p.savedDensity, i, j, k));
          ta.setValue(c, at(p.savedTemperature, i, j, k));
        }
    before = MaxDivergence(res, cell, [&](int c, LONG i, LONG j, LONG k) { return face(c, i, j, k); });
  }

  // Buoyancy on every v face between two interior cells; the closed walls' normal faces to 0.
  void Forces(openvdb::Vec3dGrid& v) const {
    const double a = step * 0.5;
    const VecInt3D n = res;
    openvdb::tools::foreach(
        v.beginValueOn(),
        [a, n, &d = density->constTree(), &t = temperature->constTree()](
            const openvdb::Vec3dGrid::ValueOnIter& it) {
          const openvdb::Coord c = it.getCoord();
          openvdb::Vec3d w = *it;
          if (c.x() == 1 || c.x() == n.x - 1) w.x() = 0.0;
          if (c.y() == 1 || c.y() == n.y - 1) w.y() = 0.0;
          else {
            const openvdb::Coord below = c.offsetBy(0, -1, 0);
            w.y() += a * (kTemperatureCoefficient * (t.getValue(c) + t.getValue(below)) +
                          kDensityCoefficient * (d.getValue(c) + d.getValue(below)));
          }
          if (c.z() == 1 || c.z() == n.z - 1) w.z() = 0.0;
          it.setValue(w);
        },
        /*threaded=*/true, /*shared=*/true);
  }

  // The projection; answers the iterations and the relative residual.
  std::pair<int, double> Project(openvdb::Vec3dGrid& v) const {
    openvdb::DoubleGrid::Ptr div = openvdb::tools::divergence(v);
    // Only the interior cells take part; the rest of the divergence grid is outside the domain.
    openvdb::DoubleTree rhs(0.0);
    auto in = div->getConstAccessor();
    auto out = openvdb::DoubleGrid::Accessor(rhs);
    double mean = 0.0;
    for (LONG k = 1; k < res.z - 1; ++k)
      for (LONG j = 1; j < res.y - 1; ++j)
        for (LONG i = 1; i < res.x - 1; ++i) mean += in.getValue(openvdb::Coord(i, j, k));
    mean /= double(res.x - 2) * double(res.y - 2) * double(res.z - 2);
    // Closed on every side: only a divergence of zero mean has a solution.
    for (LONG k = 1; k < res.z - 1; ++k)
      for (LONG j = 1; j < res.y - 1; ++j)
        for (LONG i = 1; i < res.x - 1; ++i) {
          const openvdb::Coord c(i, j, k);
          out.setValue(c, in.getValue(c) - mean);
        }
    openvdb::math::pcg::State state = openvdb::math::pcg::terminationDefaults<double>();
    state.iterations = 100000;
    state.relativeError = kTarget;
    state.absoluteError = 0.0;
    openvdb::util::NullInterrupter interrupter;
    auto neumann = [](const openvdb::Coord&, const openvdb::Coord&, double&, double&) {};
    using Precond = openvdb::math::pcg::IncompleteCholeskyPreconditioner<openvdb::tools::poisson::LaplacianMatrix>;
    openvdb::DoubleTree::Ptr pressure = openvdb::tools::poisson::solveWithBoundaryConditionsAndPreconditioner<Precond>(
        rhs, neumann, state, interrupter, /*staggered=*/true);
    // Tree reads without accessors: copies of one accessor per task gave wrong faces on 8 threads.
    // The solve is in index space with the divergence per unit length: the face update is the
    // pressure difference times the cell size.
    openvdb::DoubleGrid::Ptr p = openvdb::DoubleGrid::create(pressure);
    p->setTransform(v.transform().copy());
    const double h = cell;
    const VecInt3D n = res;
    openvdb::tools::foreach(
        v.beginValueOn(),
        [h, n, &q = p->constTree()](const openvdb::Vec3dGrid::ValueOnIter& it) {
          const openvdb::Coord c = it.getCoord();
          const double here = q.getValue(c);
          openvdb::Vec3d w = *it;
          if (c.x() > 1 && c.x() < n.x - 1) w.x() -= h * (here - q.getValue(c.offsetBy(-1, 0, 0)));
          if (c.y() > 1 && c.y() < n.y - 1) w.y() -= h * (here - q.getValue(c.offsetBy(0, -1, 0)));
          if (c.z() > 1 && c.z() < n.z - 1) w.z() -= h * (here - q.getValue(c.offsetBy(0, 0, -1)));
          it.setValue(w);
        },
        /*threaded=*/true, /*shared=*/true);
    return {state.iterations, state.relativeError};
  }

  double MaxDivergenceOf(const openvdb::Vec3dGrid& v) const {
    auto a = v.getConstAccessor();
    return MaxDivergence(res, cell, [&](int c, LONG i, LONG j, LONG k) { return a.getValue(openvdb::Coord(i, j, k))[c]; });
  }

  int cells;
  VecInt3D res;
  double cell = 0.0, step = 0.0, before = 0.0;
  openvdb::Vec3dGrid::Ptr velocity;
  openvdb::DoubleGrid::Ptr density, temperature;
};

Peer& PeerOf(int n) {
  static std::map<int, std::unique_ptr<Peer>> peers;
  auto& p = peers[n];
  if (!p) p = std::make_unique<Peer>(n);
  return *p;
}

void BM_Vdb(benchmark::State& st, int n, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  Peer& peer = PeerOf(n);
  openvdb::Vec3dGrid::Ptr v;
  std::pair<int, double> solved{0, 0.0};
  for (auto _ : st) {
    st.PauseTiming();
    v = peer.velocity->deepCopy();
    st.ResumeTiming();
    peer.Forces(*v);
    solved = peer.Project(*v);
  }
  Figures& fig = g_figures[Key("vdb", n, threads)];
  fig.iterations = solved.first;
  fig.residual = solved.second;
  fig.maxDivBefore = peer.before;
  fig.maxDivAfter = peer.MaxDivergenceOf(*v);
  st.counters["iterations"] = fig.iterations;
  st.counters["max|div|"] = fig.maxDivAfter;
  st.counters["residual"] = fig.residual;
}

void BM_VdbForces(benchmark::State& st, int n, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  Peer& peer = PeerOf(n);
  openvdb::Vec3dGrid::Ptr v = peer.velocity->deepCopy();
  for (auto _ : st) peer.Forces(*v);
  st.SetBytesProcessed(st.iterations() * std::int64_t(peer.res.x) * peer.res.y * peer.res.z * 4 *
                       std::int64_t(sizeof(double)));
}

// memcpy of one grid of the size: read and written.
void BM_Memcpy(benchmark::State& st, int side) {
  const int n = side + 2;
  const std::size_t count = std::size_t(n) * n * n;
  std::vector<double> a(count, 0.5), b(count, 0.0);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), count * sizeof(double));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * std::int64_t(count) * 2 * std::int64_t(sizeof(double)));
}

// The sizes and thread counts go into the names: the median driver keys its figures by name.
void Register() {
  for (int n : {64, 128})
    for (int threads : {1, 8}) {
      const std::string arg = "/" + std::to_string(n) + "/" + std::to_string(threads);
      benchmark::RegisterBenchmark(("BM_Ours" + arg).c_str(), BM_Ours, n, threads)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("BM_Vdb" + arg).c_str(), BM_Vdb, n, threads)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("BM_OurForces" + arg).c_str(), BM_OurForces, n, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_VdbForces" + arg).c_str(), BM_VdbForces, n, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  for (int n : {64, 128})
    benchmark::RegisterBenchmark(("BM_Memcpy/" + std::to_string(n)).c_str(), BM_Memcpy, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--frames64=", 0) == 0)
      g_frames[64] = std::max(1, std::atoi(a.c_str() + 11));
    else if (a.rfind("--frames128=", 0) == 0)
      g_frames[128] = std::max(1, std::atoi(a.c_str() + 12));
    else
      args.push_back(argv[i]);
  }
  Register();
  int count = int(args.size());
  const auto t = benchsupport::RunForMedians(count, args.data(), 5);
  auto ms = [&t](const std::string& name) {
    auto it = t.find(name);
    return it == t.end() ? -1.0 : it->second * 1e-6;
  };
  std::printf("\nOne substep on the plume (frames run first: %d at 64, %d at 128):\n", g_frames[64], g_frames[128]);
  for (int n : {64, 128})
    for (int threads : {1, 8}) {
      const std::string arg = "/" + std::to_string(n) + "/" + std::to_string(threads);
      const double ours = ms("BM_Ours" + arg), vdb = ms("BM_Vdb" + arg);
      if (ours < 0 || vdb < 0) continue;
      const Figures& o = g_figures[Key("ours", n, threads)];
      const Figures& v = g_figures[Key("vdb", n, threads)];
      std::printf("%3d^3 %dT: ours %8.1f ms, %4d iterations, max|div| %.2e | OpenVDB %8.1f ms, %4d iterations, "
                  "residual %.1e, max|div| %.2e (before %.2e) | ratio %.2f\n",
                  n, threads, ours, o.iterations, o.maxDivAfter, vdb, v.iterations, v.residual, v.maxDivAfter,
                  v.maxDivBefore, ours / vdb);
    }
  std::printf("\nForce passes (bytes: density, temperature and v read, v written) against memcpy (read + write):\n");
  for (int n : {64, 128}) {
    const std::string m = "BM_Memcpy/" + std::to_string(n);
    if (ms(m) < 0) continue;
    const double cells = std::pow(double(n + 2), 3.0);
    const double copyRate = cells * 16.0 / (ms(m) * 1e-3) * 1e-9;
    for (int threads : {1, 8}) {
      const std::string arg = "/" + std::to_string(n) + "/" + std::to_string(threads);
      const double ours = ms("BM_OurForces" + arg), vdb = ms("BM_VdbForces" + arg);
      if (ours < 0 || vdb < 0) continue;
      const double oursRate = cells * 32.0 / (ours * 1e-3) * 1e-9, vdbRate = cells * 32.0 / (vdb * 1e-3) * 1e-9;
      std::printf("%3d^3 %dT: ours %6.2f ms %6.2f GB/s | OpenVDB %6.2f ms %6.2f GB/s | memcpy %6.2f GB/s | "
                  "ours / memcpy %.2f\n",
                  n, threads, ours, oursRate, vdb, vdbRate, copyRate, oursRate / copyRate);
    }
  }
  return 0;
}
