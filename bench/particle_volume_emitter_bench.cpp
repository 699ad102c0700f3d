// The particle-in-volume emitter filling an empty group from a sphere 128 cells across (lattice
// exponents 1 and 1: 8 candidates per cell, jitter 0.5), beside OpenVDB scattering 8 points per
// voxel (spread 0.5) over the interior mask of the same distances. One emission step each, on one
// worker and on eight; both in particles per second, with the ratio of times per particle (ours /
// OpenVDB, 1.0 or less is the goal).
//
// Ours runs a whole step as the "Emitters" stage does: prepare, slabs and generators, every
// worker's candidates with their distance samples and particle records, and the ordered append
// to the group. OpenVDB's step is its interior mask from the distance grid and the scatter into a
// new point data grid. The group is emptied, and OpenVDB's grid dropped, outside the timing.
#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/points/PointScatter.h>
#include <openvdb/tools/LevelSetUtil.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_nodes.h"
#include "bench_support.h"
#include "core/scene.h"
#include "emitters/particle_volume_emitter.h"
#include "geometry/volume_mesh.h"
#include "hostkit/hostkit.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_group.h"
#include "plugin/engine_factory_table.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr std::int32_t kN = 132;  // cells of the volume: the sphere and a margin of two
constexpr double kCell = 1.0 / 128.0;
constexpr double kRadius = 64.0 * kCell;
constexpr double kCentre = 66.0 * kCell;
constexpr double kJitter = 0.5;

constexpr LONG kEmitterNode = 1300006;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kSettingsNode = 1300026;
constexpr LONG kVolumeNode = 1028106;

class BenchScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

double SphereDistance(std::int32_t i, std::int32_t j, std::int32_t k) {
  const double x = i * kCell - kCentre, y = j * kCell - kCentre, z = k * kCell - kCentre;
  return std::sqrt(x * x + y * y + z * z) - kRadius;
}

// A scene with the sphere volume, an empty group, particle settings and the emitter, run by an
// evaluation pool of `workers`.
struct Setup {
  explicit Setup(LONG workers) {
    for (LONG id : {kSceneRootType, kEmitterNode, kGroupNode, kSettingsNode, kVolumeNode})
      benchsupport::RegisterNodeType(id);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<BenchScene>(root);
    scene->SetFactory(&PluginEngineFactory());
    scene->UpdateDomain(1.0, 1.0, kCell);
    scene->SetThreads(workers);
    scene->GetFrameTime().step = 1.0 / 30.0;

    BaseObject* volumeNode = doc.Add(kVolumeNode, "sphere", root);
    BaseObject* groupNode = doc.Add(kGroupNode, "group", root);
    BaseObject* settingsNode = doc.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settingsNode, ParticleEmissionSettings::kParamJitter, GeData(kJitter));
    BaseObject* emitterNode = doc.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitterNode, ObjectParticleGridEmitter::kParamSource, volumeNode);
    hostkit::SetLinkParam(emitterNode, ObjectParticleGridEmitter::kParamGroup, groupNode);
    hostkit::SetLinkParam(emitterNode, ObjectParticleGridEmitter::kParamSettings, settingsNode);
    BaseObject* none = doc.Add(Onull, "none", root);
    hostkit::AddToList(emitterNode, ObjectParticleGridEmitter::kParamConstraints, none);
    hostkit::AddToList(emitterNode, ObjectParticleGridEmitter::kParamSolvers, none);
    scene->SyncWithHost(doc.doc());

    auto* volume = dynamic_cast<VolumeBase*>(scene->FindObject(volumeNode, kCategoryGeometry, 31, 31, 2000));
    volume->SetVoxelSize(kCell);
    volume->SetPlacement(VecInt3D{kN, kN, kN}, Vec3D<double>{kN * kCell, kN * kCell, kN * kCell}, Vec3D<double>{});
    volume->AllocateGrid();
    EGrid<double, double>& d = *volume->GetDistanceGrid();
    for (std::int32_t k = 0; k <= kN; ++k)
      for (std::int32_t j = 0; j <= kN; ++j)
        for (std::int32_t i = 0; i <= kN; ++i) d.At(i, j, k) = SphereDistance(i, j, k);
    volume->GetVoxeliser().distanceRange = kRadius;

    for (LONG c : {kCategoryEmission, kCategoryParticle, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    for (LONG c : {kCategoryEmission, kCategoryParticle, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ResolveLinks(0);
    emitter = dynamic_cast<ObjectParticleGridEmitter*>(scene->FindObject(emitterNode, kCategoryEmitter, 31, 31, 2000));
    group = dynamic_cast<ParticleGroup*>(scene->FindObject(groupNode, kCategoryParticle, 31, 31, 2000));
    runner = std::make_unique<benchsupport::StageRunner>(emitter, workers);
  }

  // One emission step as the "Emitters" stage runs it.
  void Step() { runner->Step(); }
  std::int64_t Particles() const { return group->GetFactoryConst(0)->LiveCount(); }
  void Empty() {
    group->GetFactory(0)->DestroyAllParticles();
    group->MarkNeighbourTreeDirty(0);
  }

  hostkit::DocFixture doc;
  BaseObject* root = nullptr;
  std::unique_ptr<BenchScene> scene;
  ObjectParticleGridEmitter* emitter = nullptr;
  ParticleGroup* group = nullptr;
  std::unique_ptr<benchsupport::StageRunner> runner;
};

// The same distances at OpenVDB's voxels (our sample (i, j, k) is its voxel (i, j, k)).
openvdb::FloatGrid::Ptr VdbDistances() {
  static openvdb::FloatGrid::Ptr grid = [] {
    openvdb::initialize();
    auto g = openvdb::FloatGrid::create(float(kCell));
    g->setTransform(openvdb::math::Transform::createLinearTransform(kCell));
    g->setGridClass(openvdb::GRID_LEVEL_SET);
    auto acc = g->getAccessor();
    for (std::int32_t k = 0; k <= kN; ++k)
      for (std::int32_t j = 0; j <= kN; ++j)
        for (std::int32_t i = 0; i <= kN; ++i) acc.setValue(openvdb::Coord(i, j, k), float(SphereDistance(i, j, k)));
    return g;
  }();
  return grid;
}

std::map<std::string, double>& Counts() {
  static std::map<std::string, double> counts;
  return counts;
}

void Ours(benchmark::State& st, const char* name, LONG workers) {
  Setup s(workers);
  for (auto _ : st) {
    st.PauseTiming();
    s.Empty();
    st.ResumeTiming();
    s.Step();
    benchmark::ClobberMemory();
  }
  Counts()[name] = double(s.Particles());
  st.counters["particles"] = double(s.Particles());
  // What one particle record holds, and what one point of OpenVDB's holds (its position).
  st.counters["record bytes"] = double(sizeof(TolumParticle));
  st.SetItemsProcessed(st.iterations() * s.Particles());
}

void Vdb(benchmark::State& st, const char* name, LONG workers) {
  openvdb::FloatGrid::Ptr distances = VdbDistances();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(workers));
  openvdb::points::PointDataGrid::Ptr points;
  for (auto _ : st) {
    st.PauseTiming();
    points.reset();
    st.ResumeTiming();
    openvdb::BoolGrid::Ptr mask = openvdb::tools::sdfInteriorMask(*distances);
    points = openvdb::points::denseUniformPointScatter(*mask, 8.0f, 0, 0.5f);
    benchmark::DoNotOptimize(points.get());
  }
  const double n = double(openvdb::points::pointCount(points->tree()));
  Counts()[name] = n;
  st.counters["particles"] = n;
  st.counters["record bytes"] = double(sizeof(openvdb::Vec3f));
  st.SetItemsProcessed(st.iterations() * std::int64_t(n));
}

void BM_Ours1(benchmark::State& st) { Ours(st, "BM_Ours1", 1); }
void BM_Ours8(benchmark::State& st) { Ours(st, "BM_Ours8", 8); }
void BM_OpenVdb1(benchmark::State& st) { Vdb(st, "BM_OpenVdb1", 1); }
void BM_OpenVdb8(benchmark::State& st) { Vdb(st, "BM_OpenVdb8", 8); }

BENCHMARK(BM_Ours1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenVdb1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenVdb8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> ns = benchsupport::RunForMedians(argc, argv, 5);
  if (ns.empty()) return 1;
  std::printf("\nParticles per second (median step) and the ratio of times per particle, ours / OpenVDB:\n");
  for (const char* workers : {"1", "8"}) {
    const std::string ours = std::string("BM_Ours") + workers, peer = std::string("BM_OpenVdb") + workers;
    auto a = ns.find(ours), b = ns.find(peer);
    if (a == ns.end() || b == ns.end()) continue;
    const double oursRate = Counts()[ours] / (a->second * 1e-9), peerRate = Counts()[peer] / (b->second * 1e-9);
    std::printf("%s worker(s): ours %.4g particles/s (%.0f particles), OpenVDB %.4g particles/s (%.0f points), "
                "ratio %.2f\n",
                workers, oursRate, Counts()[ours], peerRate, Counts()[peer], peerRate / oursRate);
  }
  std::fflush(stdout);
  return 0;
}
