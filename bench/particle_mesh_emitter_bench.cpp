// The particle-on-mesh emitter's surface mode: 10^6 candidates per step on a 100,500-triangle mesh into an empty group, beside a plain loop of the same draws into a std::vector (goal: ours at most 2x its time).
//
// Ours runs a whole step as the "Emitters" stage does: prepare (neighbour tree of the empty type,
// candidate chunks and ranges), every worker's draws (a generator seeded per chunk of candidates),
// tests and particle records, and the ordered append to the group. The plain loop draws the triangle
// and the two weights from one MT19937 per worker as the emitter draws them and stores the position
// in a reserved std::vector of positions, one per worker. The group is emptied, and the vectors cleared, outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_nodes.h"
#include "bench_support.h"
#include "core/scene.h"
#include "emitters/particle_mesh_emitter.h"
#include "geometry/mesh_node.h"
#include "hostkit/hostkit.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_group.h"
#include "plugin/engine_factory_table.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

constexpr std::int32_t kCandidates = 1000000;
// 250 x 201 quads, two triangles each: 100,500 triangles.
constexpr std::int32_t kQuadsX = 250, kQuadsY = 201;

constexpr LONG kEmitterNode = 1300007;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kSettingsNode = 1300026;
constexpr LONG kMeshNode = 1300143;

class BenchScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

void FillGrid(TriMesh& m) {
  const std::int32_t nx = kQuadsX + 1, ny = kQuadsY + 1;
  m.Resize(2 * kQuadsX * kQuadsY, nx * ny);
  for (std::int32_t j = 0; j < ny; ++j)
    for (std::int32_t i = 0; i < nx; ++i)
      m.GetVertices()[std::size_t(j * nx + i)] = V(0.1 + 0.8 * i / kQuadsX, 0.1 + 0.8 * j / kQuadsY, 0.5 + 0.001 * (i % 3));
  std::size_t t = 0;
  for (std::int32_t j = 0; j < kQuadsY; ++j)
    for (std::int32_t i = 0; i < kQuadsX; ++i) {
      const std::int32_t a = j * nx + i;
      m.GetTriangles()[t++] = VecInt3D(a, a + 1, a + nx + 1);
      m.GetTriangles()[t++] = VecInt3D(a, a + nx + 1, a + nx);
    }
}

struct Setup {
  explicit Setup(LONG workers) {
    for (LONG id : {kSceneRootType, kEmitterNode, kGroupNode, kSettingsNode, kMeshNode})
      benchsupport::RegisterNodeType(id);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<BenchScene>(root);
    scene->SetFactory(&PluginEngineFactory());
    scene->UpdateDomain(1.0, 1.0, 1.0 / 128.0);
    scene->SetThreads(workers);
    scene->GetFrameTime().step = 1.0 / 30.0;

    BaseObject* meshNode = doc.Add(kMeshNode, "mesh", root);
    BaseObject* groupNode = doc.Add(kGroupNode, "group", root);
    BaseObject* settingsNode = doc.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settingsNode, ParticleEmissionSettings::kParamPerSubstep, GeData(LONG(1)));
    hostkit::SetParam(settingsNode, ParticleEmissionSettings::kParamCount, GeData(LONG(kCandidates)));
    BaseObject* emitterNode = doc.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitterNode, ObjectParticleMeshEmitter::kParamMesh, meshNode);
    hostkit::SetLinkParam(emitterNode, ObjectParticleMeshEmitter::kParamGroup, groupNode);
    hostkit::SetLinkParam(emitterNode, ObjectParticleMeshEmitter::kParamSettings, settingsNode);
    BaseObject* none = doc.Add(Onull, "none", root);
    hostkit::AddToList(emitterNode, ObjectParticleMeshEmitter::kParamConstraints, none);
    scene->SyncWithHost(doc.doc());

    auto* mesh = dynamic_cast<Mesh*>(scene->FindObject(meshNode, kCategoryGeometry, 31, 31, 2000));
    FillGrid(mesh->GetMesh());
    for (LONG c : {kCategoryEmission, kCategoryParticle, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    for (LONG c : {kCategoryEmission, kCategoryParticle, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ResolveLinks(0);
    emitter = dynamic_cast<ObjectParticleMeshEmitter*>(scene->FindObject(emitterNode, kCategoryEmitter, 31, 31, 2000));
    group = dynamic_cast<ParticleGroup*>(scene->FindObject(groupNode, kCategoryParticle, 31, 31, 2000));
    runner = std::make_unique<benchsupport::StageRunner>(emitter, workers);
  }

  std::int64_t Particles() const { return group->GetFactoryConst(0)->LiveCount(); }
  void Empty() {
    group->GetFactory(0)->DestroyAllParticles();
    group->MarkNeighbourTreeDirty(0);
  }

  hostkit::DocFixture doc;
  BaseObject* root = nullptr;
  std::unique_ptr<BenchScene> scene;
  ObjectParticleMeshEmitter* emitter = nullptr;
  ParticleGroup* group = nullptr;
  std::unique_ptr<benchsupport::StageRunner> runner;
};

// The emitter's draws for candidates [begin, end) into `out`.
void PlainRange(const TriMesh& m, std::mt19937& generator, std::int32_t begin, std::int32_t end, std::vector<V>& out) {
  const std::vector<V>& x = m.GetVertices();
  const std::vector<VecInt3D>& triangles = m.GetTriangles();
  const std::int32_t n = m.GetTriangleCount();
  constexpr double kDraw = 2.3283064370807974e-10;
  for (std::int32_t i = begin; i < end; ++i) {
    std::int32_t t = std::int32_t(double(generator()) * kDraw * double(n));
    if (t > n - 1) t = n - 1;
    double a = double(generator()) * kDraw, b = double(generator()) * kDraw;
    if (a + b > 1.0) {
      a = 1.0 - a;
      b = 1.0 - b;
    }
    const double c = 1.0 - a - b;
    const VecInt3D& tri = triangles[std::size_t(t)];
    out.push_back(x[std::size_t(tri.x)] * a + x[std::size_t(tri.y)] * b + x[std::size_t(tri.z)] * c);
  }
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
    s.runner->Step();
    benchmark::ClobberMemory();
  }
  Counts()[name] = double(s.Particles());
  st.counters["particles"] = double(s.Particles());
  // What one emitted particle holds (its record; properties live beside it), and one plain position.
  st.counters["record bytes"] = double(sizeof(TolumParticle));
  st.SetItemsProcessed(st.iterations() * kCandidates);
}

void Plain(benchmark::State& st, const char* name, LONG workers) {
  TriMesh m;
  FillGrid(m);
  std::vector<std::vector<V>> out(static_cast<std::size_t>(workers));
  for (auto& o : out) o.reserve(std::size_t(kCandidates / workers + 1));
  std::vector<std::mt19937> generators(static_cast<std::size_t>(workers));
  for (auto _ : st) {
    st.PauseTiming();
    for (auto& o : out) o.clear();
    for (LONG w = 0; w < workers; ++w) generators[std::size_t(w)].seed(std::uint32_t(902891 + 6 + w));
    st.ResumeTiming();
    const std::int32_t size = kCandidates / std::int32_t(workers);
    std::vector<std::thread> threads;
    for (LONG w = 1; w < workers; ++w)
      threads.emplace_back([&, w] {
        const std::int32_t begin = std::int32_t(w) * size, end = w + 1 == workers ? kCandidates : begin + size;
        PlainRange(m, generators[std::size_t(w)], begin, end, out[std::size_t(w)]);
      });
    PlainRange(m, generators[0], 0, workers == 1 ? kCandidates : size, out[0]);
    for (std::thread& t : threads) t.join();
    benchmark::ClobberMemory();
  }
  std::size_t n = 0;
  for (auto& o : out) n += o.size();
  Counts()[name] = double(n);
  st.counters["particles"] = double(n);
  st.counters["record bytes"] = double(sizeof(V));
  st.SetItemsProcessed(st.iterations() * kCandidates);
}

void BM_Ours1(benchmark::State& st) { Ours(st, "BM_Ours1", 1); }
void BM_Ours8(benchmark::State& st) { Ours(st, "BM_Ours8", 8); }
void BM_Plain1(benchmark::State& st) { Plain(st, "BM_Plain1", 1); }
void BM_Plain8(benchmark::State& st) { Plain(st, "BM_Plain8", 8); }

BENCHMARK(BM_Ours1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Plain1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Plain8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> ns = benchsupport::RunForMedians(argc, argv, 5);
  if (ns.empty()) return 1;
  std::printf("\nNanoseconds per candidate (median step) and the ratio of times, ours / plain loop (goal 2.0 or less):\n");
  for (const char* workers : {"1", "8"}) {
    const std::string ours = std::string("BM_Ours") + workers, peer = std::string("BM_Plain") + workers;
    auto a = ns.find(ours), b = ns.find(peer);
    if (a == ns.end() || b == ns.end()) continue;
    std::printf("%s worker(s): ours %.1f ns (%.0f particles), plain %.1f ns (%.0f positions), ratio %.2f\n", workers,
                a->second / kCandidates, Counts()[ours], b->second / kCandidates, Counts()[peer],
                a->second / b->second);
  }
  std::fflush(stdout);
  return 0;
}
