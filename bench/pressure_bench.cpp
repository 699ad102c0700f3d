// The pressure system of a closed box beside Eigen 3.4: the equations our projection assembles from
// random face velocities (the rows that take part), solved to max|r| <= 1e-8 max|b| on one thread
// by our MIC(0) conjugate gradient and by Eigen's ConjugateGradient with IncompleteCholesky
// (AMD and natural ordering). Prints factor and solve times, iterations, time per iteration and
// the ratio ours / the faster Eigen; at 64^3 also red-black Gauss-Seidel's time to that residual.
// Our solve runs again on 8 workers: its speed-up over one, and whether iterations and bits agree.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "pressure_peer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "solvers/fluid_step_test_owner.h"
#include "solvers/pressure_projection.h"

namespace {

using namespace fluid_test;
using namespace pressurepeer;

// One assembled system: our rows that take part, as our matrix and as Eigen's.
struct PressureSystem : CompactSystem {
  // The Gauss-Seidel form of the same box.
  std::unique_ptr<StandIn> box;
  std::unique_ptr<Grid_Incompressibility> gsProjection;
};

PressureSystem& System(int n) {
  static std::map<int, std::unique_ptr<PressureSystem>> systems;
  auto& slot = systems[n];
  if (slot) return *slot;
  slot = std::make_unique<PressureSystem>();
  PressureSystem& sys = *slot;
  StandIn s(n, 4);
  s.MarkSolids();
  s.RandomVelocities(2024);
  auto p = s.MakeProjection(Grid_Incompressibility::kConjugateGradient, 100000, 1.0);
  Assemble(s.pool, *p);
  Compact(p->GetCGSolver().GetMatrix(), p->GetCGSolver().GetRhs(), sys);
  if (n == 64) {
    sys.box = std::make_unique<StandIn>(n, 1);
    sys.box->MarkSolids();
    sys.box->RandomVelocities(2024);
    sys.gsProjection = sys.box->MakeProjection(Grid_Incompressibility::kGaussSeidel, 100000, 1.0);
  }
  return sys;
}

std::map<std::string, Figures> g_figures;

void BM_OursFactor(benchmark::State& state) { TimeOurFactor(state, System(int(state.range(0)))); }

void BM_OursFactorAndSolve(benchmark::State& state) {
  g_figures["ours/" + std::to_string(state.range(0))] = TimeOurSolve(state, System(int(state.range(0))));
}

std::map<int, std::vector<double>> g_solutions;

void BM_OursWorkers(benchmark::State& state) {
  const int n = int(state.range(0));
  const LONG workers = LONG(state.range(1));
  g_figures["ours/" + std::to_string(n) + "/" + std::to_string(workers)] = TimeOurSolve(state, System(n), workers);
  const std::vector<double>& x = OurSolver(System(n)).GetSolution();
  if (workers == 1) g_solutions[n] = x;
  else if (g_solutions.count(n) && g_solutions[n] != x) state.SkipWithError("the bits differ from one worker's");
}

template <class Ordering>
void BM_EigenFactor(benchmark::State& state) {
  TimeEigenFactor<Ordering>(state, System(int(state.range(0))));
}

template <class Ordering>
void BM_EigenFactorAndSolve(benchmark::State& state) {
  TimeEigenSolve<Ordering>(state, System(int(state.range(0))));
}

// Sweeps (red and black passes) until max|r| <= 1e-8 max|b|, counted once outside the timing.
int GaussSweepsToTarget(PressureSystem& sys) {
  static int sweeps = -1;
  if (sweeps >= 0) return sweeps;
  StandIn& s = *sys.box;
  Grid_Incompressibility& p = *sys.gsProjection;
  Grid_GaussSolver& gs = p.GetGaussSolver();
  gs.SetLimits(1000000, 0.0);
  Assemble(s.pool, p);
  const Grid<double>& b = *gs.GetRhs();
  const Grid<Grid_GaussSolver::GaussVoxel>& a = *gs.GetCoefficients();
  double bMax = 0.0;
  for (std::int64_t c = 0; c < b.count; ++c) bMax = std::max(bMax, std::fabs(b.cells[c]));
  auto residual = [&]() {
    const Grid<double>& q = *gs.GetPressure();
    const std::int64_t st[6] = {-1, 1, -q.nx, q.nx, -q.slice, q.slice};
    double worst = 0.0;
    for (int k = 1; k < q.nz - 1; ++k)
      for (int j = 1; j < q.ny - 1; ++j)
        for (int i = 1; i < q.nx - 1; ++i) {
          const std::int64_t c = q.Index(i, j, k);
          double r = b.cells[c];
          for (int f = 0; f < 6; ++f) r += a.cells[c].a[f] * (q.cells[c + st[f]] - q.cells[c]);
          worst = std::max(worst, std::fabs(r));
        }
    return worst;
  };
  const int cap = 400000;
  for (sweeps = 1; sweeps <= cap; ++sweeps) {
    do s.pool.RunOnce(&gs);
    while (gs.AdvanceColour());
    if (sweeps % 50 == 0 && residual() <= kTarget * bMax) break;
  }
  return sweeps;
}

void BM_GaussSeidelToTarget(benchmark::State& state) {
  PressureSystem& sys = System(64);
  const int sweeps = GaussSweepsToTarget(sys);
  Grid_GaussSolver& gs = sys.gsProjection->GetGaussSolver();
  for (auto _ : state) {
    gs.GetPressure()->FillCells(0.0);
    for (int i = 0; i < sweeps; ++i) {
      do sys.box->pool.RunOnce(&gs);
      while (gs.AdvanceColour());
    }
  }
  state.counters["sweeps"] = sweeps;
}

BENCHMARK(BM_OursFactor)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursFactorAndSolve)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenFactor<Eigen::AMDOrdering<int>>)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenFactorAndSolve<Eigen::AMDOrdering<int>>)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenFactor<Eigen::NaturalOrdering<int>>)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenFactorAndSolve<Eigen::NaturalOrdering<int>>)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursWorkers)->Args({128, 1})->Args({128, 6})->Args({128, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GaussSeidelToTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 5);
  auto ms = [&medians](const std::string& name) {
    auto it = medians.find(name);
    return it == medians.end() ? -1.0 : it->second * 1e-6;
  };
  for (int n : {64, 128}) {
    // Appended: g++ 12 cannot bound the move of a literal inserted before a temporary (-Wrestrict).
    std::string arg = "/";
    arg += std::to_string(n);
    const double oursFactor = ms("BM_OursFactor" + arg), oursTotal = ms("BM_OursFactorAndSolve" + arg);
    const double amdFactor = ms("BM_EigenFactor<Eigen::AMDOrdering<int>>" + arg);
    const double amdTotal = ms("BM_EigenFactorAndSolve<Eigen::AMDOrdering<int>>" + arg);
    const double natFactor = ms("BM_EigenFactor<Eigen::NaturalOrdering<int>>" + arg);
    const double natTotal = ms("BM_EigenFactorAndSolve<Eigen::NaturalOrdering<int>>" + arg);
    const Figures& f = g_figures["ours/" + std::to_string(n)];
    const double eigenBest = std::min(amdTotal > 0 ? amdTotal : 1e300, natTotal > 0 ? natTotal : 1e300);
    std::printf("%d^3: ours factor %.1f ms, solve %.1f ms, %d iterations, %.2f ms/iteration, residual %.2e\n", n,
                oursFactor, oursTotal - oursFactor, f.iterations, (oursTotal - oursFactor) / std::max(1, f.iterations),
                f.residual);
    std::printf("%d^3: Eigen AMD factor %.1f ms, solve %.1f ms; natural factor %.1f ms, solve %.1f ms\n", n, amdFactor,
                amdTotal - amdFactor, natFactor, natTotal - natFactor);
    std::printf("%d^3: ours / faster Eigen (factor + solve) = %.2f\n", n, oursTotal / eigenBest);
  }
  // Six workers: what a run pinned to six cores has.
  for (const std::string& mode : benchsupport::Modes(medians))
    for (const int w : {6, 8}) {
      const std::string many = std::to_string(w);
      const double one = ms(mode + "BM_OursWorkers/128/1"), n = ms(mode + "BM_OursWorkers/128/" + many);
      const Figures& f1 = g_figures["ours/128/1"];
      const Figures& fn = g_figures["ours/128/" + many];
      std::printf("%s128^3 factor + solve: 1 worker %.1f ms (%d iterations), %d workers %.1f ms (%d iterations): %.2fx\n",
                  mode.c_str(), one, f1.iterations, w, n, fn.iterations, n > 0 ? one / n : 0.0);
    }
  std::printf("64^3 red-black Gauss-Seidel to the same residual: %.0f ms\n", ms("BM_GaussSeidelToTarget"));
  return 0;
}
