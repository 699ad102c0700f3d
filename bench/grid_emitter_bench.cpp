// The grid emitter filling a 128^3 scalar channel from a sphere volume (one emission step: factors,
// slabs, the emissions of every worker's slab, and their delivery to the channel, after a first
// step), beside the grid fill of the same channel grid. Both in channel cells per second; prints the ratio (emitter /
// fill) for cell and splat emission, on every processor and on one worker.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_nodes.h"
#include "bench_support.h"
#include "channels/channel_pair.h"
#include "core/channel.h"
#include "core/scene.h"
#include "emitters/grid_emitter.h"
#include "geometry/volume_mesh.h"
#include "hostkit/hostkit.h"
#include "particles/grid_emission_settings.h"
#include "plugin/engine_factory_table.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr std::int32_t kN = 128;
constexpr double kCell = 1.0 / kN;  // exact in single precision: simulation and host space agree
constexpr std::int64_t kCells = std::int64_t(kN) * kN * kN;

constexpr LONG kEmitterNode = 1300005;
constexpr LONG kPairNode = 1300012;
constexpr LONG kSettingsNode = 1300024;
constexpr LONG kScalarNode = 1300027;
constexpr LONG kVolumeNode = 1028106;

class BenchScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

// A scene with a sphere volume (radius 0.45 in the unit cube, 129^3 distance samples), a 128^3
// channel on the same cells, and an emitter between them, run by an evaluation pool.
struct Setup {
  Setup(bool interpolate, LONG workers) {
    for (LONG id : {kSceneRootType, kEmitterNode, kPairNode, kSettingsNode, kScalarNode, kVolumeNode})
      benchsupport::RegisterNodeType(id);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<BenchScene>(root);
    scene->SetFactory(&PluginEngineFactory());
    scene->UpdateDomain(1.0, 1.0, kCell);
    scene->SetThreads(workers);
    scene->GetFrameTime().step = 1.0 / 30.0;

    BaseObject* volumeNode = doc.Add(kVolumeNode, "sphere", root);
    BaseObject* channelNode = doc.Add(kScalarNode, "density", root);
    hostkit::SetParam(channelNode, kChannelParamMaximum, GeData(1e9));
    BaseObject* settingsNode = doc.Add(kSettingsNode, "settings", root);
    hostkit::SetParam(settingsNode, GridEmissionSettings::kParamPerSubstep, GeData(TRUE));
    hostkit::SetParam(settingsNode, GridEmissionSettings::kParamInterpolate, GeData(Bool(interpolate)));
    BaseObject* pairNode = doc.Add(kPairNode, "pair", root);
    hostkit::SetLinkParam(pairNode, ChannelPair::kParamChannel, channelNode);
    hostkit::SetLinkParam(pairNode, ChannelPair::kParamSettings, settingsNode);
    BaseObject* emitterNode = doc.Add(kEmitterNode, "emitter", root);
    hostkit::SetLinkParam(emitterNode, ObjectGridEmitter<double>::kParamSource, volumeNode);
    hostkit::AddToList(emitterNode, ObjectGridEmitter<double>::kParamChannelPairs, pairNode);
    scene->SyncWithHost(doc.doc());

    auto* volume = dynamic_cast<VolumeBase*>(scene->FindObject(volumeNode, kCategoryGeometry, 31, 31, 2000));
    volume->SetVoxelSize(kCell);
    volume->SetPlacement(VecInt3D{kN, kN, kN}, Vec3D<double>{1.0, 1.0, 1.0}, Vec3D<double>{});
    volume->AllocateGrid();
    EGrid<double, double>& d = *volume->GetDistanceGrid();
    for (std::int32_t k = 0; k <= kN; ++k)
      for (std::int32_t j = 0; j <= kN; ++j)
        for (std::int32_t i = 0; i <= kN; ++i) {
          const double x = i * kCell - 0.5, y = j * kCell - 0.5, z = k * kCell - 0.5;
          d.At(i, j, k) = std::sqrt(x * x + y * y + z * z) - 0.45;
        }
    volume->GetVoxeliser().distanceRange = 0.45;

    channel = dynamic_cast<ScalarChannelD*>(scene->FindObject(channelNode, kCategoryChannel, 31, 31, 2000));
    channel->ReadParameters(0);
    channel->FitToBounds(Vec3D<double>{}, Vec3D<double>{1.0, 1.0, 1.0});
    for (LONG c : {kCategoryEmission, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    for (LONG c : {kCategoryEmission, kCategoryEmitter})
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ResolveLinks(0);
    emitter = dynamic_cast<ObjectGridEmitter<double>*>(scene->FindObject(emitterNode, kCategoryEmitter, 31, 31, 2000));
    runner = std::make_unique<benchsupport::StageRunner>(emitter, workers);
  }

  // One emission step as the "Emitters" stage runs it.
  void Step() { runner->Step(); }

  hostkit::DocFixture doc;
  BaseObject* root = nullptr;
  std::unique_ptr<BenchScene> scene;
  ScalarChannelD* channel = nullptr;
  ObjectGridEmitter<double>* emitter = nullptr;
  std::unique_ptr<benchsupport::StageRunner> runner;
};

void Emit(benchmark::State& state, bool interpolate, LONG workers) {
  Setup s(interpolate, workers);
  // A running simulation's emitter has kept its lists' room from earlier steps.
  s.Step();
  for (auto _ : state) {
    s.Step();
    benchmark::ClobberMemory();
  }
  // Every emitting cell took 1 per step: the channel's sum counts them.
  const EGrid<double, double>& g = *s.channel->GetGrid(0);
  double sum = 0.0;
  for (std::int64_t c = 0; c < g.count; ++c) sum += g.cells[c];
  state.counters["emitting"] = std::round(sum / double(state.iterations() + 1));
  state.counters["workers"] = double(workers);
  state.SetItemsProcessed(state.iterations() * kCells);
}

void BM_EmitCells(benchmark::State& st) { Emit(st, false, GeGetCPUCount()); }
void BM_EmitSplat(benchmark::State& st) { Emit(st, true, GeGetCPUCount()); }
void BM_EmitCellsOneWorker(benchmark::State& st) { Emit(st, false, 1); }
void BM_EmitSplatOneWorker(benchmark::State& st) { Emit(st, true, 1); }

void BM_GridFill(benchmark::State& st) {
  auto* g = EGrid<double, double>::Create(VecInt3D{kN, kN, kN}, Vec3D<double>{1.0, 1.0, 1.0}, float(kCell), 60,
                                          Vec3D<double>{});
  for (auto _ : st) {
    g->Fill(1.5);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * kCells);
  gDelete(g);
}

BENCHMARK(BM_EmitCells)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitSplat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitCellsOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitSplatOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridFill)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> ns = benchsupport::RunForMedians(argc, argv, 5);
  if (ns.empty()) return 1;
  auto cellsPerSecond = [](double nanoseconds) { return double(kCells) / (nanoseconds * 1e-9); };
  std::printf("\nChannel cells per second (median) and time ratio to the grid fill (below 1 is faster):\n");
  for (const char* name :
       {"BM_EmitCells", "BM_EmitSplat", "BM_EmitCellsOneWorker", "BM_EmitSplatOneWorker", "BM_GridFill"}) {
    auto it = ns.find(name);
    if (it == ns.end()) continue;
    std::printf("%-24s %12.4g cells/s", name, cellsPerSecond(it->second));
    if (auto fill = ns.find("BM_GridFill"); fill != ns.end() && it != fill)
      std::printf("   / BM_GridFill = %.1f", it->second / fill->second);
    std::printf("\n");
  }
  std::fflush(stdout);
  return 0;
}
