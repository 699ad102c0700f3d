// The sand step in bytes per second beside copy bandwidth: a 64^3 liquid box (its lower half
// liquid) on a pool of 1 and 8 workers, flowing (random face speeds under pressure: every cell
// slides) and at rest (every cell rigid: one region, moved as a body on one thread). The bytes
// are those the step reads or writes once per cell (faces, open fractions, surface, pressure,
// six stresses, state: 104); the peer copies as many bytes with memcpy. Goal: 30% of copy
// bandwidth.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fluids/grid_sand.h"
#include "fluids/water_test_fixture.h"

namespace {

using namespace water_test;

constexpr std::int32_t kCells = 64;
constexpr LONG kSandNode = 1300146;
// Adds up to 24 + 12 + 8 + 8 + 48 + 4 = 104. A box of 64^3 = 262,144 cells then counts 27,262,976
// bytes a step, and BM_Copy moves exactly that many. Change a term when the step's per-cell data
// changes, or the comparison with memcpy drifts.
constexpr std::int64_t kBytesPerCell = 3 * 8 + 3 * 4 + 8 + 8 + 6 * 8 + 4;

// Every node type the scene turns into an engine object needs a row here. Sand() depends on the
// kSandNode row, since it casts what the scene holds for that node to Grid_Sand.
inline constexpr EngineClassRow kRows[] = {
    {kLiquidContainer, MakeEngineObject<WaterSolver>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {water_test::kAdvectionNode, MakeEngineObject<ParticleAdvection>},
    {kBoxNode, MakeEngineObject<EmittingBox>},
    {kSandNode, MakeEngineObject<Grid_Sand>},
};

// The liquid container after one substep (a handful of particles), its grids then set by hand.
struct Box {
  // The order matters: the factory and the sand node with its parameters are in place before Sync,
  // and the substep runs before the grids are read and overwritten below.
  Box() : w(1, kCells) {
    w.factory = EngineFactory(kRows);
    RegisterPlainNode(kSandNode);
    sand = w.doc.Add(kSandNode, "sand", w.root);
    hostkit::SetParam(sand, Grid_Sand::kParamSolver, GeData(static_cast<BaseList2D*>(w.container)));
    for (const auto& [id, value] : {std::pair<LONG, double>{Grid_Sand::kParamFriction, 0.9},
                                    {Grid_Sand::kParamCohesion, 0.1},
                                    {Grid_Sand::kParamYieldSlope, 50.0},
                                    {Grid_Sand::kParamWallFriction, 0.9}})
      hostkit::SetParam(sand, id, GeData(value));
    // True for 2 x 2 x 2 lattice positions in one corner, so the substep has little to do; the
    // liquid that gets measured is written into the grids afterwards.
    w.FillLattice([](const VecInt3D& c) { return c.x < 2 && c.y < 2 && c.z < 2; });
    w.Sync();
    w.Substep();
    WaterSolver* s = w.Solver();
    // Grid 0 has one more face than cells along x, so 65 x 64 x 64 faces give 64 x 64 x 64 cells.
    const VecInt3D n = s->GetVelocityChannel()->GetGrid(0)->Resolution() - VecInt3D(1, 0, 0);
    cells = std::int64_t(n.x) * n.y * n.z;
    // Negative is liquid: with n.y = 64, rows j = 0 to 31 get -1 and rows 32 to 63 get +1.
    EGrid<double, double>& phi = *s->GetSurfaceGrid();
    for (std::int32_t k = 0; k < n.z; ++k)
      for (std::int32_t j = 0; j < n.y; ++j)
        for (std::int32_t i = 0; i < n.x; ++i) phi.At(i, j, k) = j < n.y / 2 ? -1.0 : 1.0;
    std::vector<double>& p = s->GetFreeSurfaceProjection().GetCGSolver().GetSolution();
    // Sized to one value per cell before the loop indexes it; every cell, liquid or not, then
    // holds the same pressure.
    p.assign(std::size_t(cells), 0.0);
    for (std::int64_t c = 0; c < cells; ++c) p[std::size_t(c)] = 2e4;
  }
  // Looks the engine object up from its host node on each call, so it is valid only once Sync has
  // created that object.
  Grid_Sand& Sand() const { return *dynamic_cast<Grid_Sand*>(w.scene->GetContainer(kCategoryOperator).Find(sand)); }
  // The generator is reseeded on each call, so every flowing step starts from the same speeds and
  // timings stay comparable between iterations and worker counts. At rest all faces are zero.
  void SetFaces(bool flowing) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> speed(-1.0, 1.0);
    for (int c = 0; c < 3; ++c) {
      EGrid<double, double>& f = *w.Solver()->GetVelocityChannel()->GetGrid(c);
      for (std::int64_t q = 0; q < f.count; ++q) f.cells[q] = flowing ? speed(gen) : 0.0;
    }
  }

  LiquidScene w;
  BaseObject* sand = nullptr;
  std::int64_t cells = 0;
};

// Built on the first call and shared by all benchmarks and SplitStep. main calls it first, which
// keeps the setup out of any measurement.
Box& TheBox() {
  static Box box;
  return box;
}

// Cell counts of the last step run in each mode, keyed "flowing" or "rest". Runs with 1 and 8
// workers write the same key, so the later one stays.
std::map<std::string, std::int64_t> g_rigid, g_sliding;

// range(0) is the worker count and range(1) is 1 for flowing, 0 for rest.
void BM_Sand(benchmark::State& state) {
  Box& b = TheBox();
  const LONG workers = LONG(state.range(0));
  const bool flowing = state.range(1) != 0;
  b.w.scene->SetThreads(workers);
  FluidSolver::Pool pool;
  pool.Configure(nullptr, b.w.Solver()->GetVelocityChannel()->GetGrid(0)->Resolution(), FALSE, {}, {}, workers, TRUE);
  Grid_Sand& sand = b.Sand();
  // Parameters and links stay the same between iterations, so they are read once, ahead of the
  // timed loop.
  sand.ReadParameters(0);
  sand.ResolveLinks(0);
  for (auto _ : state) {
    // The faces are put back untimed, so no iteration starts from what the previous step left in
    // them.
    state.PauseTiming();
    b.SetFaces(flowing);
    sand.MarkDirty(false);
    state.ResumeTiming();
    // The four calls make up one step and must keep this order; SplitStep runs the same sequence
    // with RunJobs replaced by a loop over the passes.
    sand.Prepare(0);
    sand.PrepareExecute(0);
    pool.RunJobs(sand);
    sand.Finish();
  }
  state.counters["slabs"] = sand.GetSlabCount();
  g_rigid[flowing ? "flowing" : "rest"] = sand.GetRigidCellCount();
  g_sliding[flowing ? "flowing" : "rest"] = sand.GetSlidingCellCount();
  state.SetBytesProcessed(std::int64_t(state.iterations()) * b.cells * kBytesPerCell);
}

void BM_Copy(benchmark::State& state) {
  const std::size_t bytes = std::size_t(TheBox().cells * kBytesPerCell);
  // Filling both buffers touches their pages before timing, so the loop measures copying and not
  // first-touch page faults.
  std::vector<char> from(bytes, 1), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    // Together with ClobberMemory this makes the copied bytes count as used, so the compiler
    // cannot drop the memcpy.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

// Where a step's time goes: prepare, each pass, and the serial region work that runs inside the
// step's NextIteration on entering phase 1; the mean over `steps` steps in ms.
struct Split {
  // wall takes every pass that is neither stress nor sliding. The fields need not add up to a
  // whole step, because NextIteration is timed only when it leaves the stress phase.
  double prepare = 0, stress = 0, regions = 0, sliding = 0, wall = 0, finish = 0;
};
// Drives the step by hand to put a clock around each part. steps must be at least 1, as the sums
// are divided by it.
Split SplitStep(LONG workers, bool flowing, int steps) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  Box& b = TheBox();
  b.w.scene->SetThreads(workers);
  FluidSolver::Pool pool;
  pool.Configure(nullptr, b.w.Solver()->GetVelocityChannel()->GetGrid(0)->Resolution(), FALSE, {}, {}, workers, TRUE);
  Grid_Sand& sand = b.Sand();
  sand.ReadParameters(0);
  sand.ResolveLinks(0);
  Split out;
  for (int n = 0; n < steps; ++n) {
    b.SetFaces(flowing);
    sand.MarkDirty(false);
    auto t = Clock::now();
    sand.Prepare(0);
    sand.PrepareExecute(0);
    auto u = Clock::now();
    out.prepare += ms(t, u);
    for (;;) {
      t = Clock::now();
      // Read before NextIteration changes it: leaving the stress phase is what marks the call that
      // does the region work.
      const LONG before = sand.GetIterationIndex();
      const bool more = sand.NextIteration();
      u = Clock::now();
      if (before == Grid_Sand::kPhaseStress) out.regions += ms(t, u);
      if (!more) break;
      // Read again after the advance, this is the phase of the pass about to run and decides which
      // sum gets its time.
      const LONG phase = sand.GetIterationIndex();
      t = Clock::now();
      pool.RunOnce(&sand);
      u = Clock::now();
      (phase == Grid_Sand::kPhaseStress ? out.stress : phase == Grid_Sand::kPhaseSliding ? out.sliding : out.wall) +=
          ms(t, u);
    }
    t = Clock::now();
    sand.Finish();
    out.finish += ms(t, Clock::now());
  }
  for (double* v : {&out.prepare, &out.stress, &out.regions, &out.sliding, &out.wall, &out.finish}) *v /= steps;
  return out;
}

// Arguments are {workers, flowing}. Real time is needed because the work is spread over pool
// threads, which the main thread's CPU time would miss.
BENCHMARK(BM_Sand)->Args({1, 1})->Args({8, 1})->Args({1, 0})->Args({8, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  TheBox();
  const auto medians = benchsupport::RunForMedians(argc, argv, 5);
  // Turns a median in nanoseconds into milliseconds; -1 marks a benchmark that did not run, for
  // example because it was filtered out.
  auto ms = [&medians](const std::string& name) {
    auto it = medians.find(name);
    return it == medians.end() ? -1.0 : it->second * 1e-6;
  };
  const double bytes = double(TheBox().cells * kBytesPerCell);
  const double copy = ms("BM_Copy");
  // Bytes per millisecond times 1e-6 is GB/s: 27,262,976 bytes in 2 ms give 13.6.
  std::printf("%lld cells, %.0f MB a step; memcpy of the same bytes %.2f ms (%.1f GB/s)\n",
              static_cast<long long>(TheBox().cells), bytes * 1e-6, copy, bytes / copy * 1e-6);
  for (const char* mode : {"flowing", "rest"})
    for (int workers : {1, 8}) {
      // Rebuilds the registered name, such as BM_Sand/8/1 for flowing on 8 workers, so it must
      // follow the argument order used at registration.
      const double t = ms(std::string("BM_Sand/") + std::to_string(workers) + "/" + (mode[0] == 'f' ? "1" : "0"));
      // Both sides count the same bytes, so the bandwidth share is just the ratio of times: a 2 ms
      // copy against a 5 ms step is 40%.
      std::printf("%-8s %d worker%s: %.2f ms, %.2f ns a cell, %.1f GB/s, %.0f%% of copy bandwidth (goal 30%%); "
                  "rigid %lld, sliding %lld\n",
                  mode, workers, workers == 1 ? " " : "s", t, t * 1e6 / double(TheBox().cells), bytes / t * 1e-6,
                  100.0 * copy / t, static_cast<long long>(g_rigid[mode]), static_cast<long long>(g_sliding[mode]));
      // A separate run of 5 steps after the benchmarks, so its parts will not sum exactly to the
      // median printed above.
      const Split sp = SplitStep(workers, mode[0] == 'f', 5);
      std::printf("         ms: prepare %.2f, stress pass %.2f, regions (one thread) %.2f, sliding pass %.2f, "
                  "wall passes %.2f, finish %.2f\n",
                  sp.prepare, sp.stress, sp.regions, sp.sliding, sp.wall, sp.finish);
    }
  return 0;
}
