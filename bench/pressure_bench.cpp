// The pressure system of a closed box beside Eigen 3.4: the equations our projection assembles from
// random face velocities (the rows that take part), solved to max|r| <= 1e-8 max|b| on one thread
// by our MIC(0) conjugate gradient and by Eigen's ConjugateGradient with IncompleteCholesky
// (AMD and natural ordering). Prints factor and solve times, iterations, time per iteration and
// the ratio ours / the faster Eigen; at 64^3 also red-black Gauss-Seidel's time to that residual.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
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
using EigenMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
constexpr double kTarget = 1e-8;

// One assembled system: our rows that take part, as our matrix and as Eigen's.
struct PressureSystem {
  SparseMatrix a;
  std::vector<double> b;
  EigenMatrix m;
  Eigen::VectorXd rhs;
  // The Gauss-Seidel form of the same box.
  std::unique_ptr<StandIn> box;
  std::unique_ptr<Grid_Incompressibility> gsProjection;
};

// Phases 0 to 2 of a projection: the system as the solve sees it.
void Assemble(StandIn& s, Grid_Incompressibility& p) {
  for (int phase = 0; phase < 3 && p.NextIteration(); ++phase) {
    if (p.GetIterationIndex() >= 3) break;
    p.Prepare(0);
    s.pool.RunOnce(&p);
    p.Finish();
  }
}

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
  Assemble(s, *p);
  const SparseMatrix& full = p->GetCGSolver().GetMatrix();
  const std::vector<double>& fullB = p->GetCGSolver().GetRhs();
  std::vector<int> row(full.RowCount(), -1);
  int m = 0;
  for (std::size_t i = 0; i < full.RowCount(); ++i)
    if (!full.index[i].empty()) row[i] = m++;
  sys.a.Resize(std::size_t(m));
  sys.b.assign(std::size_t(m), 0.0);
  std::vector<Eigen::Triplet<double>> t;
  for (std::size_t i = 0; i < full.RowCount(); ++i) {
    if (row[i] < 0) continue;
    sys.b[std::size_t(row[i])] = fullB[i];
    for (std::size_t q = 0; q < full.index[i].size(); ++q) {
      const int col = row[full.index[i][q]];
      if (col < 0 || full.value[i][q] == 0.0) continue;  // cells outside are at pressure 0
      sys.a.AddEntry(std::size_t(row[i]), std::size_t(col), full.value[i][q]);
      t.emplace_back(row[i], col, full.value[i][q]);
    }
  }
  sys.m.resize(m, m);
  sys.m.setFromTriplets(t.begin(), t.end());
  sys.m.makeCompressed();
  sys.rhs = Eigen::Map<const Eigen::VectorXd>(sys.b.data(), m);
  if (n == 64) {
    sys.box = std::make_unique<StandIn>(n, 1);
    sys.box->MarkSolids();
    sys.box->RandomVelocities(2024);
    sys.gsProjection = sys.box->MakeProjection(Grid_Incompressibility::kGaussSeidel, 100000, 1.0);
  }
  return sys;
}

double MaxAbs(const Eigen::VectorXd& v) { return v.cwiseAbs().maxCoeff(); }

struct Figures {
  double factorMs = 0.0, totalMs = 0.0;
  int iterations = 0;
  double residual = 0.0;
};
std::map<std::string, Figures> g_figures;

Grid_CGSolver& OurSolver(PressureSystem& sys) {
  static Grid_CGSolver cg;
  cg.SetOwner(&cg);
  cg.GetMatrix() = sys.a;
  cg.GetRhs() = sys.b;
  cg.SetIterationLimit(100000);
  cg.SetToleranceFactor(kTarget);
  cg.SetPreconditioner(0.25, 0.97);
  return cg;
}

void BM_OursFactor(benchmark::State& state) {
  PressureSystem& sys = System(int(state.range(0)));
  Grid_CGSolver& cg = OurSolver(sys);
  for (auto _ : state) cg.BuildPreconditioner(0.25, 0.97);
}

void BM_OursFactorAndSolve(benchmark::State& state) {
  PressureSystem& sys = System(int(state.range(0)));
  Grid_CGSolver& cg = OurSolver(sys);
  bool converged = false;
  for (auto _ : state) {
    cg.GetSolution().assign(sys.b.size(), 0.0);
    converged = cg.Solve();
  }
  Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(cg.GetSolution().data(), Eigen::Index(sys.b.size()));
  const double r = MaxAbs(sys.rhs - sys.m * x) / MaxAbs(sys.rhs);
  state.counters["iterations"] = cg.GetLastIterations();
  state.counters["residual"] = r;
  if (!converged) state.SkipWithError("did not converge");
  g_figures["ours/" + std::to_string(state.range(0))].iterations = cg.GetLastIterations();
  g_figures["ours/" + std::to_string(state.range(0))].residual = r;
}

// The loosest Eigen tolerance that still meets max|r| <= 1e-8 max|b|.
template <class Solver>
double EigenTolerance(PressureSystem& sys) {
  static std::map<std::pair<const void*, int>, double> chosen;
  const auto key = std::make_pair(static_cast<const void*>(&sys), int(sizeof(Solver)));
  if (chosen.count(key)) return chosen[key];
  double tol = kTarget;
  Solver s;
  s.setMaxIterations(100000);
  s.compute(sys.m);
  for (int tries = 0; tries < 20; ++tries, tol *= 0.5) {
    s.setTolerance(tol);
    const Eigen::VectorXd x = s.solve(sys.rhs);
    if (MaxAbs(sys.rhs - sys.m * x) <= kTarget * MaxAbs(sys.rhs)) break;
  }
  return chosen[key] = tol;
}

template <class Ordering>
using EigenCG = Eigen::ConjugateGradient<EigenMatrix, Eigen::Lower | Eigen::Upper, Eigen::IncompleteCholesky<double, Eigen::Lower, Ordering>>;

template <class Ordering>
void BM_EigenFactor(benchmark::State& state) {
  PressureSystem& sys = System(int(state.range(0)));
  for (auto _ : state) {
    EigenCG<Ordering> s;
    s.compute(sys.m);
    benchmark::DoNotOptimize(s.info());
  }
}

template <class Ordering>
void BM_EigenFactorAndSolve(benchmark::State& state) {
  PressureSystem& sys = System(int(state.range(0)));
  const double tol = EigenTolerance<EigenCG<Ordering>>(sys);
  int iterations = 0;
  double r = 0.0;
  for (auto _ : state) {
    EigenCG<Ordering> s;
    s.setTolerance(tol);
    s.setMaxIterations(100000);
    s.compute(sys.m);
    const Eigen::VectorXd x = s.solve(sys.rhs);
    iterations = int(s.iterations());
    r = MaxAbs(sys.rhs - sys.m * x) / MaxAbs(sys.rhs);
  }
  state.counters["iterations"] = iterations;
  state.counters["residual"] = r;
  state.counters["tolerance"] = tol;
}

// Sweeps (red and black passes) until max|r| <= 1e-8 max|b|, counted once outside the timing.
int GaussSweepsToTarget(PressureSystem& sys) {
  static int sweeps = -1;
  if (sweeps >= 0) return sweeps;
  StandIn& s = *sys.box;
  Grid_Incompressibility& p = *sys.gsProjection;
  Grid_GaussSolver& gs = p.GetGaussSolver();
  gs.SetLimits(1000000, 0.0);
  Assemble(s, p);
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
BENCHMARK(BM_GaussSeidelToTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 5);
  auto ms = [&medians](const std::string& name) {
    auto it = medians.find(name);
    return it == medians.end() ? -1.0 : it->second * 1e-6;
  };
  for (int n : {64, 128}) {
    const std::string arg = "/" + std::to_string(n);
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
  std::printf("64^3 red-black Gauss-Seidel to the same residual: %.0f ms\n", ms("BM_GaussSeidelToTarget"));
  return 0;
}
