// The volume combination's union and R-function blend (kind 0) of two 128^3 sphere volumes beside
// OpenVDB's `tools::csgUnionCopy` on level sets of the same spheres (double voxels, every voxel of
// the box active so both sides touch the same cells), one and eight threads. Ours is the whole
// rebuild a step runs: placing the grid, then every worker filling its slab with the first member
// (the largest double outside it) and combining it with the second. After the timings: ms, ratio (ours / OpenVDB; goal at most 1.0) and bytes
// per second at 24 bytes a cell (two reads, one write) beside the measured copy bandwidth.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Composite.h>

#include "bench_support.h"
#include "core/evaluation_thread_data.h"
#include "geometry/csg_volume.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

constexpr int kN = 128;
constexpr double kCell = 1.0 / 128.0;
constexpr double kCells = double(kN) * kN * kN;
const V kCentreA(0.42, 0.45, 0.5), kCentreB(0.6, 0.55, 0.5);
constexpr double kRadius = 0.3;

class SphereVolume : public VolumeBase {
 public:
  explicit SphereVolume(const V& centre) {
    margin_ = V(0, 0, 0);
    SetVoxelSize(kCell);
    SetCellSpacing(V(kCell, kCell, kCell));
    // One voxel less than the box: the corner grid then holds kN samples a side.
    SetBounds(V(0, 0, 0), V(kCell * (kN - 1), kCell * (kN - 1), kCell * (kN - 1)));
    UpdateBounds();
    AllocateGrid();
    EGrid<double, double>* g = GetDistanceGrid();
    const GridSpace& s = g->placement;
    for (std::int32_t k = 0; k < g->nz; ++k)
      for (std::int32_t j = 0; j < g->ny; ++j)
        for (std::int32_t i = 0; i < g->nx; ++i)
          g->At(i, j, k) = Length(s.scaledOrigin + V(i, j, k) * kCell - centre) - kRadius;
  }
};

struct Members {
  SphereVolume a{kCentreA}, b{kCentreB};
};
Members& Spheres() {
  static Members m;
  return m;
}

void Rebuild(CSGoperatorGrid& csg, LONG workers) {
  csg.PrepareForWorkers(workers);
  std::vector<std::thread> threads;
  for (LONG w = 0; w < workers; ++w)
    threads.emplace_back([&csg, w] {
      EvaluationThreadData data;
      data.threadIndex = w;
      csg.Execute(data);
    });
  for (std::thread& t : threads) t.join();
}

void SetCells(benchmark::State& st) {
  st.counters["ns/cell"] =
      benchmark::Counter(double(st.iterations()) * kCells, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Ours(benchmark::State& st, std::int32_t op, LONG threads) {
  CSGoperatorGrid csg;
  csg.SetOperation(op);
  csg.SetBlend(0.5, 0.0, 0);
  csg.SetMembers(&Spheres().a, &Spheres().b);
  Rebuild(csg, threads);
  if (!csg.HasState(kStateDataReady)) st.SkipWithError("no grid");
  for (auto _ : st) Rebuild(csg, threads);
  SetCells(st);
}

openvdb::DoubleGrid::Ptr Peer(const V& centre) {
  openvdb::initialize();
  auto grid = openvdb::DoubleGrid::create(1e30);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(kCell));
  grid->setGridClass(openvdb::GRID_LEVEL_SET);
  auto acc = grid->getAccessor();
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i)
        acc.setValueOn(openvdb::Coord(i, j, k), Length(V(i, j, k) * kCell - centre) - kRadius);
  return grid;
}

void BM_VdbUnion(benchmark::State& st, LONG threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  const openvdb::DoubleGrid::Ptr a = Peer(kCentreA), b = Peer(kCentreB);
  for (auto _ : st) benchmark::DoNotOptimize(openvdb::tools::csgUnionCopy(*a, *b));
  SetCells(st);
}

// Read and write of a member's worth of doubles: the copy bandwidth floor.
void BM_Memcpy(benchmark::State& st) {
  std::vector<double> from(std::size_t(kCells), 1.0);
  std::vector<double> to(from.size());
  for (auto _ : st) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(double));
    benchmark::ClobberMemory();
  }
  SetCells(st);
}

BENCHMARK_CAPTURE(BM_Ours, Union1T, CSGoperatorGrid::kUnion, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, Blend1T, CSGoperatorGrid::kBlend, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbUnion, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, Union8T, CSGoperatorGrid::kUnion, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, Blend8T, CSGoperatorGrid::kBlend, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbUnion, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 5);
  if (!t.count("BM_Memcpy")) return 0;
  // memcpy reads and writes 8 bytes a cell.
  const double copyBytesPerSecond = 16.0 * kCells / (t.at("BM_Memcpy") * 1e-9);
  std::printf("\nCombining two %d^3 sphere volumes, median ms; ratio ours / OpenVDB csgUnionCopy (goal at most 1.0);\n"
              "bytes/s at 24 bytes a cell beside copy bandwidth %.1f GB/s:\n",
              kN, copyBytesPerSecond * 1e-9);
  for (const char* threads : {"1T", "8T"}) {
    const std::string peer = std::string("BM_VdbUnion/") + threads;
    for (const char* op : {"Union", "Blend"}) {
      const std::string ours = std::string("BM_Ours/") + op + threads;
      if (!t.count(ours) || !t.count(peer)) continue;
      const double bytesPerSecond = 24.0 * kCells / (t.at(ours) * 1e-9);
      std::printf("%s %-5s ours %7.2f ms  OpenVDB union %7.2f ms  ratio %.3f  %.1f GB/s (%.0f%% of copy)\n", threads,
                  op, t.at(ours) * 1e-6, t.at(peer) * 1e-6, t.at(ours) / t.at(peer), bytesPerSecond * 1e-9,
                  100.0 * bytesPerSecond / copyBytesPerSecond);
    }
  }
  return 0;
}
