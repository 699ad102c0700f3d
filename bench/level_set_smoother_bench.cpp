// The level-set smoother on a 256^3 noisy sphere (radius 80 cells, 0.3 cells of roughness): one
// Laplacian iteration (Laplacian pass, snapshot, step pass) beside OpenVDB's
// `LevelSetFilter::laplacian` on a narrow band (3 voxels each side) of the same values; the
// fast-sweeping redistance beside `tools::sdfToSdf` with one iteration on a dense grid of the same
// values (every voxel active); the snapshot copy and the Laplacian pass ("K") in bytes per second
// beside a plain copy of the grid. One and eight threads (OpenVDB capped to the same count, ours
// through the host's processor count); the redistance is single-threaded by design.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <openvdb/openvdb.h>
#include <openvdb/tools/FastSweeping.h>
#include <openvdb/tools/LevelSetFilter.h>

#include "bench_support.h"
#include "core/scene.h"
#include "core/worker_threads.h"
#include "host/threads.h"
#include "surfacing/level_set_smoother.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using DGrid = EGrid<double, double>;

constexpr std::int32_t kN = 256;
constexpr double kH = 1.0 / kN;  // exact in single precision
constexpr std::int64_t kCells = std::int64_t(kN) * kN * kN;
constexpr double kRadius = 80.0;
// Three cells, or 0.01171875 in the units of the field.
constexpr double kBand = 3.0 * kH;

// Hashes the cell index, so a cell gets the same value in whatever order the grid is filled. The
// unsigned products may wrap, which is well defined. The remainder 0..2000 maps to -1..1 in steps
// of 0.001: cell (0, 0, 0) hashes to 0 and gives -1.0, and a remainder of 1000 gives 0.
double Noise(std::int32_t i, std::int32_t j, std::int32_t k) {
  std::uint32_t v = std::uint32_t(i) * 73856093u ^ std::uint32_t(j) * 19349663u ^ std::uint32_t(k) * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return double(v % 2001u) / 1000.0 - 1.0;
}

// Works in cells around the centre 127.5 and scales by kH only at the end. A point 83 cells out
// with zero noise gives 3 * kH; the roughness moves that by at most 0.3 * kH.
double Input(std::int32_t i, std::int32_t j, std::int32_t k) {
  const double c = (kN - 1) * 0.5;
  const double x = i - c, y = j - c, z = k - c;
  return (std::sqrt(x * x + y * y + z * z) - kRadius + 0.3 * Noise(i, j, k)) * kH;
}

// Lets unique_ptr release a grid through gDelete, the counterpart of Create and Clone, instead of
// plain delete.
struct Free {
  void operator()(DGrid* g) const { gDelete(g); }
};
using GridPtr = std::unique_ptr<DGrid, Free>;

// Built once, on first use, and handed out as const. Benchmarks that change the field work on
// clones, so each starts from the same values.
const DGrid& Source() {
  static GridPtr g = [] {
    GridPtr s(DGrid::Create(VecInt3D(kN, kN, kN), Vec3D<double>(1, 1, 1), float(kH), 60, Vec3D<double>()));
    for (std::int32_t k = 0; k < kN; ++k)
      for (std::int32_t j = 0; j < kN; ++j)
        for (std::int32_t i = 0; i < kN; ++i) s->At(i, j, k) = Input(i, j, k);
    return s;
  }();
  return *g;
}

// The processor count is global, so it is put back to 0 on scope exit. Declare this before the
// smoother or runner, so that the count is in force while they are set up and used.
struct HostThreads {
  explicit HostThreads(LONG threads) { hostimpl::SetCPUCount(threads); }
  ~HostThreads() { hostimpl::SetCPUCount(0); }
};

// A prepared smoother over a copy of the source.
struct Ours {
  Ours() : target(DGrid::Clone(Source())) {
    smoother.SetIterations(1, 0, 0, 1.0);
    smoother.SetRadii(ComputeSmootherRadii(0.5, 0.86, 2.0, kH));
    smoother.PrepareTarget(target.get(), kStageVolumes);
  }
  // Must stay declared before the smoother, which is given its raw pointer: members are destroyed
  // in reverse order, so the grid outlives the smoother.
  GridPtr target;
  LevelSetSmoother smoother;
};

// Divides by all 256^3 cells for both sides, even where the peer stores just a band, so the
// figures share one denominator. An iteration of 100 ms gives 0.1 / 16777216, about 6 ns.
void PerCell(benchmark::State& st) {
  st.counters["ns/cell"] =
      benchmark::Counter(double(st.iterations() * kCells), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Bytes(benchmark::State& st, double bytesPerCell) {
  st.SetBytesProcessed(std::int64_t(double(st.iterations() * kCells) * bytesPerCell));
}

void BM_OursIteration(benchmark::State& st, LONG threads) {
  HostThreads host(threads);
  Ours ours;
  // An error set before the loop makes it run zero times, so the smoothing call is not reached
  // without its work grids.
  if (!ours.smoother.HasState(kStateDataReady)) st.SkipWithError("no work grids");
  // The target is not restored between iterations; each one goes on from the field the last one
  // left, as the peer's filter does on its own grid.
  for (auto _ : st) ours.smoother.SmoothLaplacian(1, ours.smoother.GetLaplacianStep(), 0);
  PerCell(st);
}

openvdb::DoubleGrid::Ptr PeerBand() {
  openvdb::initialize();
  auto grid = openvdb::DoubleGrid::create(kBand);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(kH));
  // LevelSetFilter rejects a grid that is not of the level-set class or whose voxels are not
  // uniform, hence this line and the transform above.
  grid->setGridClass(openvdb::GRID_LEVEL_SET);
  auto acc = grid->getAccessor();
  const DGrid& s = Source();
  for (std::int32_t k = 0; k < kN; ++k)
    for (std::int32_t j = 0; j < kN; ++j)
      for (std::int32_t i = 0; i < kN; ++i) {
        const double v = s.At(i, j, k);
        // Beyond the band only the sign is kept: 0.02 is stored as an inactive +kBand and -0.1 as
        // an inactive -kBand. Losing the sign would make the inside look like outside.
        if (std::fabs(v) < kBand) acc.setValueOn(openvdb::Coord(i, j, k), v);
        else acc.setValueOff(openvdb::Coord(i, j, k), v < 0.0 ? -kBand : kBand);
      }
  // Collapses leaves without active voxels into signed tiles, so the filter gets a sparse band and
  // not a block of inactive leaves inside the sphere.
  openvdb::tools::pruneLevelSet(grid->tree());
  return grid;
}

void BM_VdbLaplacian(benchmark::State& st, LONG threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  openvdb::DoubleGrid::Ptr grid = PeerBand();
  // The filter keeps a reference to the grid and changes it in place, so the grid has to outlive
  // it.
  openvdb::tools::LevelSetFilter<openvdb::DoubleGrid> filter(*grid);
  for (auto _ : st) filter.laplacian();
  PerCell(st);
}

void BM_OursRedistance(benchmark::State& st, LONG threads) {
  HostThreads host(threads);
  Ours ours;
  for (auto _ : st) {
    st.PauseTiming();
    // Restores the noisy input before each pass; otherwise later passes would start from a field
    // already redistanced. The copy of 128 MiB runs with the timer paused.
    std::memcpy(ours.target->cells, Source().cells, std::size_t(kCells) * sizeof(double));
    st.ResumeTiming();
    RedistanceLevelSet(*ours.target, *ours.smoother.GetSnapshot(), *ours.smoother.GetFlagGrid(), kH);
  }
  PerCell(st);
}

// Active voxels are the ones the sweep solves for, so each cell is switched on. The background of
// 1.0 lies above the largest input, about 0.55 at the corners.
openvdb::DoubleGrid::Ptr PeerDense() {
  openvdb::initialize();
  auto grid = openvdb::DoubleGrid::create(1.0);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(kH));
  grid->setGridClass(openvdb::GRID_LEVEL_SET);
  auto acc = grid->getAccessor();
  const DGrid& s = Source();
  for (std::int32_t k = 0; k < kN; ++k)
    for (std::int32_t j = 0; j < kN; ++j)
      for (std::int32_t i = 0; i < kN; ++i) acc.setValueOn(openvdb::Coord(i, j, k), s.At(i, j, k));
  return grid;
}

void BM_VdbSdfToSdf(benchmark::State& st, LONG threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  const openvdb::DoubleGrid::Ptr input = PeerDense();
  // The input is const and the result is a new grid, so nothing needs restoring here. Allocating
  // and freeing that result is part of the measured time.
  for (auto _ : st) benchmark::DoNotOptimize(openvdb::tools::sdfToSdf(*input, 0.0, 1));
  PerCell(st);
}

// The snapshot each iteration takes: the whole target into the snapshot grid.
void BM_OursSnapshot(benchmark::State& st) {
  Ours ours;
  Grid<double>& snapshot = *ours.smoother.GetSnapshot();
  for (auto _ : st) {
    std::memcpy(snapshot.cells, ours.target->cells, std::size_t(kCells) * sizeof(double));
    benchmark::ClobberMemory();
  }
  Bytes(st, 16.0);
}

// Copy bandwidth of the machine: read and write of one grid, on `threads` threads in z slabs.
void BM_Copy(benchmark::State& st, LONG threads) {
  HostThreads host(threads);
  GridPtr from(DGrid::Clone(Source())), to(DGrid::Clone(Source()));
  GridProcessorRunner runner;
  runner.Run(VecInt3D(kN, kN, kN), 2, TRUE, VecInt3D(), VecInt3D(kN, kN, kN), nullptr);
  for (auto _ : st) {
    RunSlabs(
        runner,
        [&](const VecInt3D& b, const VecInt3D& e) {
          // Takes whole xy planes, from the first cell of plane b.z up to the first of plane e.z,
          // which is excluded. With z the slowest axis this is one contiguous run: planes 0 to 32
          // hold 32 * 65536 = 2097152 cells. Slabs do not overlap, so threads never write the same
          // cell.
          const std::int64_t first = from->Index(0, 0, b.z), last = from->Index(0, 0, e.z);
          std::memcpy(to->cells + first, from->cells + first, std::size_t(last - first) * sizeof(double));
        },
        2);
    benchmark::ClobberMemory();
  }
  Bytes(st, 16.0);
}

// "K": the Laplacian pass over the band, counted as the grid it reads.
void BM_OursLaplacianPass(benchmark::State& st, LONG threads) {
  HostThreads host(threads);
  Ours ours;
  LaplacianProcessor p;
  p.phi = ours.target.get();
  p.h2 = kH * kH;
  // Four cells, one wider on each side than the band given to the OpenVDB filter.
  p.band = 4.0 * kH;
  p.laplacian = ours.smoother.GetLaplacianGrid();
  GridProcessorRunner runner;
  runner.Run(VecInt3D(kN, kN, kN), 2, TRUE, VecInt3D(), VecInt3D(kN, kN, kN), nullptr);
  for (auto _ : st) RunSmoothingPass(runner, p);
  Bytes(st, 8.0);
}

// Wall time is needed because the main thread's CPU time leaves out work done on other threads.
// The label after the function name becomes the part after the slash in the names main looks up,
// so "1T" and "8T" must match there.
BENCHMARK_CAPTURE(BM_OursIteration, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbLaplacian, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursIteration, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbLaplacian, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursRedistance, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbSdfToSdf, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursRedistance, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VdbSdfToSdf, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Copy, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Copy, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursLaplacianPass, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursLaplacianPass, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times arrive in nanoseconds, so 25000000 prints as 25.0 ms. A pair with a side missing, for
// example after filtering, prints nothing.
void Ratio(const std::map<std::string, double>& t, const char* what, const std::string& ours, const std::string& peer,
           const char* goal) {
  if (!t.count(ours) || !t.count(peer)) return;
  std::printf("%-34s ours %9.1f ms  peer %9.1f ms  ratio %.3f  (%s)\n", what, t.at(ours) * 1e-6, t.at(peer) * 1e-6,
              t.at(ours) / t.at(peer), goal);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 3);
  std::printf("\nA %d^3 noisy sphere, median ms and ratios:\n", kN);
  for (const char* threads : {"1T", "8T"}) {
    const std::string n(threads);
    Ratio(t, ("iteration / OpenVDB laplacian " + n).c_str(), "BM_OursIteration/" + n, "BM_VdbLaplacian/" + n,
          "goal at most 1.0");
    Ratio(t, ("redistance / sdfToSdf " + n).c_str(), "BM_OursRedistance/" + n, "BM_VdbSdfToSdf/" + n,
          "goal at most 1.0");
    // Copy moves 16 bytes a cell, the Laplacian pass reads 8.
    const std::string k = "BM_OursLaplacianPass/" + n, copy = "BM_Copy/" + n;
    if (t.count(k) && t.count(copy)) {
      // Bytes per nanosecond equal GB/s. A pass of 10 ms gives 134217728 / 10^7 = 13.4, and a copy
      // of 20 ms gives 268435456 / (2 * 10^7) = 13.4, so the share would be 1.0.
      const double kRate = 8.0 * double(kCells) / t.at(k), copyRate = 16.0 * double(kCells) / t.at(copy);
      std::printf("%-34s K %6.2f GB/s  copy %6.2f GB/s  share %.3f  (goal at least 0.5)\n", ("K bandwidth " + n).c_str(),
                  kRate, copyRate, kRate / copyRate);
    }
  }
  // Compared with the one-thread copy only, since the snapshot is a single memcpy on the calling
  // thread.
  Ratio(t, "snapshot / copy 1T", "BM_OursSnapshot", "BM_Copy/1T", "goal about 1.0");
  return 0;
}
