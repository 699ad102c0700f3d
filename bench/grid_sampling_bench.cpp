// Grid sampling beside OpenVDB's samplers on the same values, and grid fill and copy beside
// memset and memcpy of the same bytes. Prints the ratios (ours / peer) at the end.
//
// The grid is 128^3 floats, dense in both systems; every run samples the same 10^6 random
// positions, so the times are per 10^6 samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include "core/grid_sampling.h"

namespace {

using namespace QUARN_GLOBAL;
using FGrid = EGrid<float, double>;

constexpr std::int32_t kN = 128;
constexpr std::size_t kSamples = 1000000;

// Stays smooth and stays between -0.5 and 2.77. The k term alone climbs from 0 to 1.27, so
// Field(0, 0, 0) is 0.5 and Field(0, 0, 100) is 1.5.
float Field(int i, int j, int k) {
  return static_cast<float>(std::sin(0.11 * i) * std::cos(0.07 * j) + 0.01 * k + 0.5);
}

// Holds both grids and the positions, stored as three parallel arrays in which index s names one
// sample. The benchmarks share it, so none of them may write to it.
struct Setup {
  FGrid* grid = nullptr;
  openvdb::FloatGrid::Ptr vdb;
  std::vector<double> px, py, pz;

  Setup() {
    const double n = kN;
    grid = FGrid::Create(VecInt3D{kN, kN, kN}, Vec3D<double>{n, n, n}, 1.0f, 60, Vec3D<double>{});
    openvdb::initialize();
    vdb = openvdb::FloatGrid::create(0.0f);
    auto acc = vdb->getAccessor();
    for (int k = 0; k < kN; ++k)
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i) {
          const float v = Field(i, j, k);
          grid->At(i, j, k) = v;
          // setValue also switches the voxel on, so all 128^3 voxels are active. Reads outside
          // them return the background 0.
          acc.setValue(openvdb::Coord(i, j, k), v);
        }
    // The fixed seed gives the same positions in each run of the program, which keeps timings
    // comparable.
    std::mt19937 rng(1234);
    // The upper limit of 127 keeps both trilinear neighbours on stored cells: 126.9 lies between
    // 126 and 127. Wider kernels can still reach past the edge.
    std::uniform_real_distribution<double> u(0.0, n - 1.0);
    px.resize(kSamples);
    py.resize(kSamples);
    pz.resize(kSamples);
    for (std::size_t s = 0; s < kSamples; ++s) {
      px[s] = u(rng);
      py[s] = u(rng);
      pz[s] = u(rng);
    }
  }
  ~Setup() { gDelete(grid); }
};

// The static is built on the first call and reused after that. Kernels fetch their grid once,
// before the loop, to keep this lookup out of the per-sample cost.
Setup& Data() {
  static Setup s;
  return s;
}

// Taking the callable as a template parameter lets the compiler inline the kernel; a std::function
// would add an indirect call to each sample.
template <class F>
void RunSamples(benchmark::State& state, F&& sample) {
  Setup& d = Data();
  for (auto _ : state) {
    // The sum uses each sampled value, and DoNotOptimize keeps the sum, so the sampling cannot be
    // removed as dead code.
    double sum = 0.0;
    for (std::size_t s = 0; s < kSamples; ++s) sum += sample(d.px[s], d.py[s], d.pz[s]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
  // Rate and invert together give seconds per sample. An iteration of 20 ms yields 0.02 / 10^6 =
  // 2e-8, printed as 20n.
  state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * kSamples),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Trilinear(benchmark::State& st) {
  const FGrid& g = *Data().grid;
  RunSamples(st, [&](double x, double y, double z) { return g.SampleSmooth(x, y, z); });
}
void BM_Cosine(benchmark::State& st) {
  const FGrid& g = *Data().grid;
  RunSamples(st, [&](double x, double y, double z) { return g.SampleCosine(x, y, z); });
}
void BM_Tricubic(benchmark::State& st) {
  const FGrid& g = *Data().grid;
  RunSamples(st, [&](double x, double y, double z) { return g.SampleCubic(x, y, z); });
}
void BM_Monotone(benchmark::State& st) {
  const FGrid& g = *Data().grid;
  RunSamples(st, [&](double x, double y, double z) {
    // The stencil is rebuilt for each position, so the time covers building it as well as
    // evaluating it.
    MonotoneStencil s;
    g.BuildMonotoneStencil(x, y, z, s);
    return g.SampleMonotoneCubic(x, y, z, &s);
  });
}
void BM_Quadratic(benchmark::State& st) {
  const FGrid& g = *Data().grid;
  // This kernel gets positions half a unit higher on each axis than the others do: 10.0 goes in as
  // 10.5.
  RunSamples(st, [&](double x, double y, double z) { return g.SampleQuadratic(x + 0.5, y + 0.5, z + 0.5); });
}
void BM_VdbBox(benchmark::State& st) {
  // The accessor caches the tree nodes it visited last. That helps the reads within one sample
  // more than those between samples, as random positions seldom share an 8^3 leaf.
  auto acc = Data().vdb->getConstAccessor();
  RunSamples(st, [&](double x, double y, double z) {
    float v;
    openvdb::tools::BoxSampler::sample(acc, openvdb::Vec3R(x, y, z), v);
    return static_cast<double>(v);
  });
}
void BM_VdbQuadratic(benchmark::State& st) {
  auto acc = Data().vdb->getConstAccessor();
  RunSamples(st, [&](double x, double y, double z) {
    float v;
    openvdb::tools::QuadraticSampler::sample(acc, openvdb::Vec3R(x, y, z), v);
    return static_cast<double>(v);
  });
}

std::size_t GridBytes() { return static_cast<std::size_t>(Data().grid->count) * sizeof(float); }

void SetBytes(benchmark::State& st) {
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * GridBytes()));
}

void BM_GridFill(benchmark::State& st) {
  // Works on a clone because Fill would otherwise overwrite the values that the sampling runs
  // read.
  FGrid* g = FGrid::Clone(*Data().grid);
  for (auto _ : st) {
    g->Fill(1.5f);
    benchmark::ClobberMemory();
  }
  SetBytes(st);
  gDelete(g);
}
void BM_Memset(benchmark::State& st) {
  // Zero-filling touches the pages before timing starts, so first-use page faults stay out of the
  // loop.
  std::vector<float> buf(Data().grid->count, 0.0f);
  for (auto _ : st) {
    // Each float becomes 0x3f3f3f3f, about 0.747, not the 1.5 of the grid fill. Only the number of
    // bytes has to match.
    std::memset(buf.data(), 0x3f, GridBytes());
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}
void BM_GridCopy(benchmark::State& st) {
  FGrid* g = FGrid::Clone(*Data().grid);
  for (auto _ : st) {
    g->CopyCells(*Data().grid);
    benchmark::ClobberMemory();
  }
  SetBytes(st);
  gDelete(g);
}
void BM_Memcpy(benchmark::State& st) {
  std::vector<float> buf(Data().grid->count, 0.0f);
  for (auto _ : st) {
    std::memcpy(buf.data(), Data().grid->cells, GridBytes());
    benchmark::ClobberMemory();
  }
  SetBytes(st);
}

// RatioReporter looks these function names up as strings, so a rename here must be repeated there.
// The two sides of a ratio also need the same unit, because the stored times are in the unit of
// their run.
BENCHMARK(BM_Trilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cosine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tricubic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Monotone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quadratic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VdbBox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VdbQuadratic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridFill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memset)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

// Console output plus the ratios of each kernel to its peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the run; otherwise the single run does.
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        // Marks the name as settled, so a later plain run cannot replace its median. Until then
        // each repetition overwrites the one before.
        medians_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !medians_[name]) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [this](const char* ours, const char* peer) {
      // A benchmark filter can leave out either side. Without this test operator[] would insert a
      // zero time and print a meaningless ratio.
      if (!times_.count(ours) || !times_.count(peer)) return;
      std::printf("%-16s / %-16s = %.3f\n", ours, peer, times_[ours] / times_[peer]);
    };
    std::printf("\nTime ratios (ours / peer; below 1 is faster):\n");
    ratio("BM_Trilinear", "BM_VdbBox");
    ratio("BM_Quadratic", "BM_VdbQuadratic");
    ratio("BM_Cosine", "BM_VdbBox");
    ratio("BM_Tricubic", "BM_VdbQuadratic");
    ratio("BM_Monotone", "BM_VdbQuadratic");
    ratio("BM_GridFill", "BM_Memset");
    ratio("BM_GridCopy", "BM_Memcpy");
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever is left over is a mistake and
  // ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Data();  // build the grids before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
