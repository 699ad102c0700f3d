// The FLIP transfer on a 128^3 container with 8 liquid particles a cell in its lower half (8.4M,
// random positions and velocities), particles to grid and grid to particles apart, on one worker
// and on eight, beside OpenVDB's staggered trilinear rasterisation (`rasterizeTrilinear<true>`)
// and its staggered box sampling (`boxSample` from a staggered Vec3SGrid) of the same points, and
// beside the bandwidth floor: the bytes each transfer must move over the measured copy bandwidth.
// All in nanoseconds per particle, with the ratios ours / OpenVDB (1.0 or less is the goal).
//
// Ours: particles to grid are phases 1 and 2 (scatter into the faces and weights by slab, then
// the division), grid to particles is phase 5 at FLIP ratio 0 (one trilinear sample per
// component, as boxSample takes one). The sort of phase 0 stands beside OpenVDB's building of its
// point grid; neither is timed.
#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointRasterizeTrilinear.h>
#include <openvdb/points/PointSample.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_nodes.h"
#include "bench_support.h"
#include "core/scene.h"
#include "core/worker_threads.h"
#include "hostkit/hostkit.h"
#include "particles/particle_group.h"
#include "plugin/engine_factory_table.h"
#include "solvers/hybrid_flip.h"
#include "solvers/hybrid_flip_test_owner.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Pool = ScalarGridControlThread<ScalarGridThread<iObject>, MPdata>;

constexpr std::int32_t kN = 128;
constexpr std::int32_t kPerCell = 8;
constexpr double kCell = 1.0 / kN;
constexpr LONG kContainerNode = 1399060;
constexpr LONG kGroupNode = 1300036;

class BenchScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

// Runs single phases of the transfer.
class PhaseFlip : public HybridFlip {
 public:
  using HybridFlip::HybridFlip;
  void SetPhase(LONG index) { iterationIndex_ = SWORD(index); }
};

// The container, its group with the particles, the transfer (FLIP ratio 0) and the stand-in
// owner, built once; the same positions and velocities for OpenVDB.
struct Setup {
  Setup() {
    for (LONG id : {kSceneRootType, kContainerNode, kGroupNode}) benchsupport::RegisterNodeType(id);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<BenchScene>(root);
    scene->SetFactory(&PluginEngineFactory());
    scene->UpdateDomain(1.0, 1.0, kCell);
    BaseObject* container = doc.Add(kContainerNode, "liquid", root);
    BaseObject* groupNode = doc.Add(kGroupNode, "group", root);
    hostkit::AddToList(container, HybridFlip::kParamGroups, groupNode, 2);
    scene->SyncWithHost(doc.doc());
    group = dynamic_cast<ParticleGroup*>(scene->FindObject(groupNode, kCategoryParticle, 31, 31, 2000));
    owner = std::make_unique<flip_test::Owner>(container, scene.get());
    owner->velocity.ReadParameters(0);
    owner->velocity.FitToBounds(Vec3D<double>(), Vec3D<double>(1.0, 1.0, 1.0));
    owner->sort.Setup(2, owner->velocity.GetGrid(0)->placement, 16);
    flip = std::make_unique<PhaseFlip>(container, scene.get());
    flip->ReadParameters(0);
    flip->ResolveLinks(0);
    flip->SetOwner(owner.get());

    std::mt19937 rng(20261213);
    std::uniform_real_distribution<double> u(0.0, 1.0), v(-1.0, 1.0);
    positions.reserve(std::size_t(kN) * kN * kN / 2 * kPerCell);
    for (std::int32_t k = 0; k < kN / 2; ++k)
      for (std::int32_t j = 0; j < kN; ++j)
        for (std::int32_t i = 0; i < kN; ++i)
          for (std::int32_t n = 0; n < kPerCell; ++n) {
            TolumParticle* p = group->NewParticle(2);
            p->position = Vec3D<double>(i + u(rng), j + u(rng), k + u(rng)) * kCell;
            p->velocity = Vec3D<double>(v(rng), v(rng), v(rng));
            positions.emplace_back(p->position.x, p->position.y, p->position.z);
            velocities.emplace_back(float(p->velocity.x), float(p->velocity.y), float(p->velocity.z));
          }
  }
  // Phase 0 (sort, reset, particle ranges for `workers`) on a pool of `workers`.
  void Prepare(LONG workers) {
    scene->SetThreads(workers);
    pool = std::make_unique<Pool>();
    pool->Configure(nullptr, owner->velocity.GetGrid(0)->Resolution(), FALSE, {}, {}, workers, TRUE);
    Phase(0, true);
  }
  void Phase(LONG index, bool finish) {
    flip->SetPhase(index);
    flip->Prepare(0);
    pool->RunOnce(flip.get());
    if (finish) flip->Finish();
  }
  std::int64_t FaceBytes() const {
    std::int64_t n = 0;
    for (int c = 0; c < 3; ++c) n += owner->velocity.GetGrid(c)->count;
    return n * std::int64_t(sizeof(double));
  }

  hostkit::DocFixture doc;
  BaseObject* root = nullptr;
  std::unique_ptr<BenchScene> scene;
  ParticleGroup* group = nullptr;
  std::unique_ptr<flip_test::Owner> owner;
  std::unique_ptr<PhaseFlip> flip;
  std::unique_ptr<Pool> pool;
  std::vector<openvdb::Vec3R> positions;
  std::vector<openvdb::Vec3f> velocities;
};

Setup& Shared() {
  static Setup s;
  return s;
}

// OpenVDB's point grid of the same points with their velocities in "v" (voxel = our cell).
openvdb::points::PointDataGrid::Ptr& VdbPoints() {
  static openvdb::points::PointDataGrid::Ptr grid = [] {
    openvdb::initialize();
    const Setup& s = Shared();
    auto transform = openvdb::math::Transform::createLinearTransform(kCell);
    openvdb::points::PointAttributeVector<openvdb::Vec3R> p(s.positions);
    auto index = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(p, *transform);
    auto points = openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(
        *index, p, *transform);
    openvdb::points::appendAttribute<openvdb::Vec3f>(points->tree(), "v");
    openvdb::points::PointAttributeVector<openvdb::Vec3f> v(s.velocities);
    openvdb::points::populateAttribute(points->tree(), index->tree(), "v", v);
    return points;
  }();
  return grid;
}

std::map<std::string, double>& Figures() {
  static std::map<std::string, double> figures;
  return figures;
}

void OursToGrid(benchmark::State& st, LONG workers) {
  Setup& s = Shared();
  s.Prepare(workers);
  for (auto _ : st) {
    s.Phase(1, true);
    s.Phase(2, true);
    benchmark::ClobberMemory();
  }
  Figures()["particles"] = double(s.owner->sort.GetTotal());
}

void OursToParticles(benchmark::State& st, LONG workers) {
  Setup& s = Shared();
  s.Prepare(workers);
  s.Phase(1, true);
  s.Phase(2, true);
  // Phase 5's finish ends the step; each run here is the pass alone.
  for (auto _ : st) {
    s.Phase(5, false);
    benchmark::ClobberMemory();
  }
}

void VdbToGrid(benchmark::State& st, LONG workers) {
  openvdb::points::PointDataGrid::Ptr points = VdbPoints();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(workers));
  for (auto _ : st) {
    auto tree = openvdb::points::rasterizeTrilinear<true, openvdb::Vec3f>(points->tree(), "v");
    benchmark::DoNotOptimize(tree.get());
  }
}

void VdbToParticles(benchmark::State& st, LONG workers) {
  openvdb::points::PointDataGrid::Ptr points = VdbPoints();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(workers));
  auto tree = openvdb::points::rasterizeTrilinear<true, openvdb::Vec3f>(points->tree(), "v");
  openvdb::Vec3SGrid::Ptr velocity = openvdb::Vec3SGrid::create(tree);
  velocity->setTransform(points->transform().copy());
  velocity->setGridClass(openvdb::GRID_STAGGERED);
  for (auto _ : st) {
    openvdb::points::boxSample(*points, *velocity, "v_grid");
    benchmark::ClobberMemory();
  }
}

// Copy bandwidth of `workers` threads (bytes read plus bytes written per second) over 512 MiB.
void Copy(benchmark::State& st, LONG workers) {
  const std::size_t bytes = std::size_t(512) << 20;
  static std::vector<char> from(bytes, 1), to(bytes, 0);
  for (auto _ : st) {
    std::vector<std::thread> threads;
    for (LONG t = 0; t < workers; ++t)
      threads.emplace_back([t, workers, bytes] {
        const std::size_t a = bytes * std::size_t(t) / std::size_t(workers), b = bytes * std::size_t(t + 1) / std::size_t(workers);
        std::memcpy(to.data() + a, from.data() + a, b - a);
      });
    for (std::thread& t : threads) t.join();
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * std::int64_t(2 * bytes));
  Figures()["copy bytes"] = double(2 * bytes);
}

void BM_OursToGrid1(benchmark::State& st) { OursToGrid(st, 1); }
void BM_OpenVdbToGrid1(benchmark::State& st) { VdbToGrid(st, 1); }
void BM_OursToParticles1(benchmark::State& st) { OursToParticles(st, 1); }
void BM_OpenVdbToParticles1(benchmark::State& st) { VdbToParticles(st, 1); }
void BM_Copy1(benchmark::State& st) { Copy(st, 1); }
void BM_OursToGrid8(benchmark::State& st) { OursToGrid(st, 8); }
void BM_OpenVdbToGrid8(benchmark::State& st) { VdbToGrid(st, 8); }
void BM_OursToParticles8(benchmark::State& st) { OursToParticles(st, 8); }
void BM_OpenVdbToParticles8(benchmark::State& st) { VdbToParticles(st, 8); }
void BM_Copy8(benchmark::State& st) { Copy(st, 8); }
// Six: what a run pinned to six cores has.
void BM_OursToGrid6(benchmark::State& st) { OursToGrid(st, 6); }
void BM_OpenVdbToGrid6(benchmark::State& st) { VdbToGrid(st, 6); }
void BM_OursToParticles6(benchmark::State& st) { OursToParticles(st, 6); }
void BM_OpenVdbToParticles6(benchmark::State& st) { VdbToParticles(st, 6); }
void BM_Copy6(benchmark::State& st) { Copy(st, 6); }

BENCHMARK(BM_OursToGrid1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenVdbToGrid1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OursToParticles1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenVdbToParticles1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Copy1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_OursToGrid8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenVdbToGrid8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OursToParticles8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenVdbToParticles8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Copy8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_OursToGrid6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenVdbToGrid6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OursToParticles6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenVdbToParticles6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Copy6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> ns = benchsupport::RunForMedians(argc, argv, 5);
  if (ns.empty()) return 1;
  const double n = Figures()["particles"];
  if (!(n > 0.0)) return 0;
  // The least each transfer moves. To the grid: position and velocity (doubles) and a sort entry
  // per particle; the faces and weights read and written by the scatter, then read and the faces
  // written by the division. To the particles: the position read and the velocity written per
  // particle, every face read once.
  const double faces = double(Shared().FaceBytes());
  const double toGridBytes = n * (48.0 + 16.0) + faces * 4.0 + faces * 3.0;
  const double toParticlesBytes = n * 48.0 + faces;
  std::printf("\nNanoseconds per particle (%.0f particles, median run), ratio ours / OpenVDB, and the bandwidth "
              "floor:\n",
              n);
  for (const std::string& mode : benchsupport::Modes(ns))
  for (const char* w0 : {"1", "6", "8"}) {
    const std::string w = w0;
    const auto at = [&](const std::string& name) {
      auto it = ns.find(mode + name + w);
      return it == ns.end() ? 0.0 : it->second;
    };
    const double copyNs = at("BM_Copy");
    const double bandwidth = copyNs > 0.0 ? Figures()["copy bytes"] / (copyNs * 1e-9) : 0.0;  // bytes per second
    struct Row {
      const char* what;
      double ours, peer, bytes;
    };
    for (const Row r : {Row{"to grid", at("BM_OursToGrid"), at("BM_OpenVdbToGrid"), toGridBytes},
                        Row{"to particles", at("BM_OursToParticles"), at("BM_OpenVdbToParticles"), toParticlesBytes}}) {
      const double floorNs = bandwidth > 0.0 ? r.bytes / bandwidth * 1e9 / n : 0.0;
      std::printf("%s%s worker(s), %-12s: ours %.2f ns, OpenVDB %.2f ns, ratio %.2f; floor %.2f ns (%.0f bytes at "
                  "%.1f GB/s), ours / floor %.2f\n",
                  mode.c_str(), w0, r.what, r.ours / n, r.peer / n, r.peer > 0.0 ? r.ours / r.peer : 0.0, floorNs, r.bytes / n,
                  bandwidth * 1e-9, floorNs > 0.0 ? r.ours / n / floorNs : 0.0);
    }
  }
  // Our 8 workers against our one, by mode: what the balanced split buys.
  for (const std::string& mode : benchsupport::Modes(ns)) {
    const auto at = [&](const std::string& name) {
      auto it = ns.find(mode + name);
      return it == ns.end() ? 0.0 : it->second;
    };
    for (const char* w : {"6", "8"})
      if (at(std::string("BM_OursToGrid") + w) > 0.0 && at(std::string("BM_OursToParticles") + w) > 0.0)
        std::printf("%s%s workers against 1: to grid %.2fx, to particles %.2fx\n", mode.c_str(), w,
                    at("BM_OursToGrid1") / at(std::string("BM_OursToGrid") + w),
                    at("BM_OursToParticles1") / at(std::string("BM_OursToParticles") + w));
  }
  std::fflush(stdout);
  return 0;
}
