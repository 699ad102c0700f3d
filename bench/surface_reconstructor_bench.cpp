// The surface reconstructor on a dam-break-like block of 1M liquid particles (100^3, two a voxel
// per axis with a little jitter, voxel 0.1) at its host defaults (method 0, radius scale 1, kernel
// radius 3 voxels, refine and mass weighting on, resolution divisor 1, neighbour limit 72): one
// stage-20 frame, Prepare (box, kd-tree) + Execute (every node of the dense grid) + Finish. Peers
// on the same positions, voxel size and radii: OpenVDB `points::rasterizeSmoothSpheres` (the
// averaged-centre rule, radius 0.1, search radius 0.3) and
// `tools::ParticlesToLevelSet::rasterizeSpheres` (radius 0.1), each timed from the position array
// (building its point grid included, as ours includes its kd-tree). One and eight threads (OpenVDB
// capped to the same count, ours through the scene's worker count and the host's processor count).
// Nodes per second: our grid's nodes, the peers' active voxels.
#include <benchmark/benchmark.h>

#include <openvdb/openvdb.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointRasterizeSDF.h>
#include <openvdb/tools/ParticlesToLevelSet.h>
#include <tbb/global_control.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_nodes.h"
#include "bench_support.h"
#include "core/evaluation_thread_data.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"
#include "particles/particle_group.h"
#include "plugin/engine_factory_table.h"
#include "surfacing/surface_reconstructor.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Recon = SurfaceReconstructor;

constexpr int kSide = 100;  // particles per axis
constexpr double kVoxel = 0.1;
constexpr double kSpacing = kVoxel / 2.0;
constexpr double kRadius = kVoxel;         // radius scale 1
constexpr double kSearch = 3.0 * kVoxel;  // kernel radius factor 3
constexpr LONG kGroupNode = 1300036;
constexpr LONG kReconNode = 1300032;

const std::vector<openvdb::Vec3R>& Positions() {
  static const std::vector<openvdb::Vec3R> positions = [] {
    std::vector<openvdb::Vec3R> out;
    out.reserve(std::size_t(kSide) * kSide * kSide);
    std::mt19937 gen(20261214);
    std::uniform_real_distribution<double> jitter(-0.1 * kSpacing, 0.1 * kSpacing);
    for (int z = 0; z < kSide; ++z)
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
          out.emplace_back(0.5 + (x + 0.5) * kSpacing + jitter(gen), 0.5 + (y + 0.5) * kSpacing + jitter(gen),
                           0.5 + (z + 0.5) * kSpacing + jitter(gen));
    return out;
  }();
  return positions;
}

class BenchScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

struct HostThreads {
  explicit HostThreads(LONG threads) { hostimpl::SetCPUCount(threads); }
  ~HostThreads() { hostimpl::SetCPUCount(0); }
};

// A scene with the particle group and a reconstructor at the host object's defaults.
struct Setup {
  explicit Setup(LONG workers) {
    for (LONG id : {kSceneRootType, kGroupNode, kReconNode}) benchsupport::RegisterNodeType(id);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<BenchScene>(root);
    scene->SetFactory(&PluginEngineFactory());
    scene->UpdateDomain(1.0, 1.0, kVoxel);
    scene->SetThreads(workers);
    BaseObject* groupNode = doc.Add(kGroupNode, "group", root);
    BaseObject* reconNode = doc.Add(kReconNode, "recon", root);
    hostkit::SetLinkParam(reconNode, Recon::kParamGroup, groupNode);
    hostkit::SetParam(reconNode, Recon::kParamParticleType, GeData(LONG(2)));
    hostkit::SetParam(reconNode, Recon::kParamRadiusScale, GeData(1.0));
    hostkit::SetParam(reconNode, Recon::kParamRadiusFactor, GeData(3.0));
    hostkit::SetParam(reconNode, Recon::kParamMassWeighting, GeData(LONG(1)));
    hostkit::SetParam(reconNode, Recon::kParamRefine, GeData(LONG(1)));
    hostkit::SetParam(reconNode, Recon::kParamHighThreshold, GeData(1.05));
    scene->SyncWithHost(doc.doc());
    auto* group = dynamic_cast<ParticleGroup*>(scene->FindObject(groupNode, kCategoryParticle, 31, 31, 2000));
    for (const openvdb::Vec3R& p : Positions()) group->NewParticle(2)->position = Vec3D<double>(p.x(), p.y(), p.z());
    recon = dynamic_cast<Recon*>(scene->FindObject(reconNode, kCategoryGeometry, 31, 31, 2000));
    recon->ReadParameters(0);
    recon->ResolveLinks(0);
  }
  // One reconstruction frame as stage 20 runs it.
  void Frame() {
    recon->MarkDirty(false);
    recon->Prepare(0);
    EvaluationThreadData data;
    recon->Execute(data);
    recon->Finish();
  }

  hostkit::DocFixture doc;
  BaseObject* root = nullptr;
  std::unique_ptr<BenchScene> scene;
  Recon* recon = nullptr;
};

std::map<std::string, double>& Nodes() {
  static std::map<std::string, double> nodes;
  return nodes;
}

// `name` as the driver reports the run: function and thread label.
void SetNodes(benchmark::State& st, const char* function, LONG threads, double nodes) {
  Nodes()[std::string(function) + "/" + std::to_string(threads) + "T"] = nodes;
  st.counters["nodes"] = nodes;
  st.counters["nodes/s"] = benchmark::Counter(double(st.iterations()) * nodes, benchmark::Counter::kIsRate);
}

void BM_Ours(benchmark::State& st, LONG threads) {
  HostThreads host(threads);
  Setup s(threads);
  for (auto _ : st) s.Frame();
  const auto* g = s.recon->GetImplicitGrid();
  if (!g) {
    st.SkipWithError("no grid");
    return;
  }
  SetNodes(st, "BM_Ours", threads, double(g->count));
  // FNV-1a over the node values: equal figures for every thread count and every build of the fill.
  std::uint64_t hash = 1469598103934665603ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(g->cells);
  for (std::size_t i = 0; i < std::size_t(g->count) * sizeof(double); ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  st.SetLabel("grid " + std::to_string(hash));
}

openvdb::points::PointDataGrid::Ptr PeerPoints(const openvdb::math::Transform::Ptr& transform) {
  openvdb::points::PointAttributeVector<openvdb::Vec3R> p(Positions());
  auto index = openvdb::tools::createPointIndexGrid<openvdb::tools::PointIndexGrid>(p, *transform);
  return openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(*index, p,
                                                                                                        *transform);
}

void BM_VdbSmoothSpheres(benchmark::State& st, LONG threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  openvdb::initialize();
  auto transform = openvdb::math::Transform::createLinearTransform(kVoxel);
  openvdb::FloatGrid::Ptr sdf;
  for (auto _ : st) {
    auto points = PeerPoints(transform);
    sdf = openvdb::points::rasterizeSmoothSpheres(*points, kRadius, kSearch);
  }
  SetNodes(st, "BM_VdbSmoothSpheres", threads, sdf ? double(sdf->activeVoxelCount()) : 0.0);
}

struct ParticleList {
  using PosType = openvdb::Vec3R;
  std::size_t size() const { return Positions().size(); }
  void getPos(std::size_t n, openvdb::Vec3R& xyz) const { xyz = Positions()[n]; }
  void getPosRad(std::size_t n, openvdb::Vec3R& xyz, openvdb::Real& r) const {
    xyz = Positions()[n];
    r = kRadius;
  }
};

void BM_VdbParticlesToLevelSet(benchmark::State& st, LONG threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  openvdb::initialize();
  openvdb::FloatGrid::Ptr sdf;
  for (auto _ : st) {
    sdf = openvdb::createLevelSet<openvdb::FloatGrid>(kVoxel);
    openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*sdf);
    raster.setRmin(0.5);
    raster.rasterizeSpheres(ParticleList());
    raster.finalize();
  }
  SetNodes(st, "BM_VdbParticlesToLevelSet", threads, sdf ? double(sdf->activeVoxelCount()) : 0.0);
}

BENCHMARK_CAPTURE(BM_Ours, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbSmoothSpheres, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbParticlesToLevelSet, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbSmoothSpheres, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbParticlesToLevelSet, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 3);
  std::printf("\nReconstructing 1M particles, median ms, nodes per second and ratio to rasterizeSmoothSpheres "
              "(goal at most 1.0):\n");
  for (const char* threads : {"1T", "8T"}) {
    const std::string ours = std::string("BM_Ours/") + threads;
    const std::string smooth = std::string("BM_VdbSmoothSpheres/") + threads;
    const std::string spheres = std::string("BM_VdbParticlesToLevelSet/") + threads;
    if (!t.count(ours) || !t.count(smooth)) continue;
    auto rate = [&](const std::string& name) {
      const auto it = Nodes().find(name);
      return it == Nodes().end() || !t.count(name) ? 0.0 : it->second / (t.at(name) * 1e-9);
    };
    std::printf("%s  ours %9.1f ms (%.3g nodes/s)  smooth spheres %9.1f ms (%.3g nodes/s)  spheres %9.1f ms "
                "(%.3g nodes/s)  ratio %.3f\n",
                threads, t.at(ours) * 1e-6, rate(ours), t.at(smooth) * 1e-6, rate(smooth),
                t.count(spheres) ? t.at(spheres) * 1e-6 : 0.0, rate(spheres), t.at(ours) / t.at(smooth));
  }
  return 0;
}
