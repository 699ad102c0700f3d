// The viscous dam break's system at 64^3 (mu = 1, about 0.8M unknowns): our assembly on 1 and 8
// workers beside Eigen 3.4's setFromTriplets of the same entries, and the solve to max|r| <= 1e-8
// max|b| on one thread by our IC(0) conjugate gradient (the step's fused iterations, with its factor
// kept from solve to solve and built anew; the pressure solve's split iterations and the
// container's MIC(0) beside) and by
// Eigen's ConjugateGradient with IncompleteCholesky (AMD and natural ordering) and with the
// diagonal preconditioner: ms and iterations, and the ratios ours / Eigen.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "pressure_peer.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "fluids/grid_viscosity.h"
#include "fluids/water_test_fixture.h"

namespace {

using namespace water_test;
using namespace pressurepeer;

constexpr std::int32_t kCells = 64;

// The dam break at 64^3: a column a quarter of the box wide and 5/8 of it high against the low-x
// wall, the step stopped after its assembly.
struct DamBreak {
  explicit DamBreak(LONG workers)
      : w(workers, kCells, 0.01, {{Grid_Viscosity::kParamViscosity, GeData(10.0)},
                                   {kParamSolverIterations, GeData(LONG(100000))}}) {
    w.FillLattice([](const VecInt3D& c) { return c.x < kCells / 4 && c.y < kCells * 5 / 8; });
    w.Sync();
    WaterSolver* s = w.Solver();
    const double huge = GasScene::kHuge;
    Vec3D<double> min(huge, huge, huge), max(-huge, -huge, -huge);
    for (LONG c : {1, 2, 3, 4, 6, 7, 8})
      for (const auto& [host, obj] : w.scene->GetContainer(c))
        if (obj->HasState(kStateEnabled | kStateFollowsSceneBounds)) obj->ExtendBounds(min, max);
    s->ExtendBounds(min, max);
    s->FitToBounds(min, max);
    for (LONG stage : {kStageEmitters, kStageOperators}) {
      w.scene->SetStage(stage);
      EvaluationThreadData serial;
      serial.lastThread = TRUE;
      s->Prepare(0);
      s->PrepareExecute(0);
      s->Execute(serial);
      s->Finish();
    }
    // Random face velocities, as the pressure benchmark takes, so the right-hand side is full.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int c = 0; c < 3; ++c) {
      EGrid<double, double>& f = *s->GetVelocityChannel()->GetGrid(c);
      for (std::int64_t q = 0; q < f.count; ++q) f.cells[q] = d(rng);
    }
    // Phases 0 and 1: face states, solid velocities and the cells' viscosity.
    Grid_Viscosity& v = s->GetViscosity();
    v.Reset();
    Grid_VolumeFractions& fractions = s->GetViscosityFractions();
    fractions.Prepare(0);
    s->GetPool()->RunOnce(&fractions);
    v.SetFractions(&fractions);
    for (int phase = 0; phase < 2 && v.NextIteration(); ++phase) {
      v.Prepare(0);
      s->GetPool()->RunOnce(&v);
      v.Finish();
    }
    v.NextIteration();  // phase 2 from here on
    v.Prepare(0);
  }
  Grid_Viscosity& Viscosity() { return w.Solver()->GetViscosity(); }
  // One assembly: the rows counted in phase 1 placed, every worker's rows built, and the pieces
  // merged into the compressed matrix. Storage is kept from step to step, as the step keeps it.
  void Assemble() {
    Viscosity().Prepare(0);
    w.Solver()->GetPool()->RunOnce(&Viscosity());
    Viscosity().Finish();
  }
  LiquidScene w;
};

DamBreak& DamScene(LONG workers) {
  static std::map<LONG, std::unique_ptr<DamBreak>> scenes;
  auto& slot = scenes[workers];
  if (!slot) {
    slot = std::make_unique<DamBreak>(workers);
    slot->Assemble();
  }
  return *slot;
}

// The assembled system's rows with a diagonal (rows of faces without liquid around them are empty
// equations), as our matrix and as Eigen's.
CompactSystem& System() {
  static std::unique_ptr<CompactSystem> sys;
  if (sys) return *sys;
  sys = std::make_unique<CompactSystem>();
  Grid_CGSolver& cg = DamScene(1).Viscosity().GetSolver();
  const FixedSparseMatrix& full = cg.GetFixedMatrix();
  SparseMatrix kept(full.rows);
  std::vector<double> b(full.rows, 0.0);
  for (std::size_t r = 0; r < full.rows; ++r) {
    const auto first = full.column.begin() + std::ptrdiff_t(full.rowStart[r]);
    const auto last = full.column.begin() + std::ptrdiff_t(full.rowStart[r + 1]);
    const auto d = std::find(first, last, std::uint32_t(r));
    if (d == last || full.value[std::size_t(d - full.column.begin())] == 0.0) continue;
    kept.index[r].assign(first, last);
    kept.value[r].assign(full.value.begin() + std::ptrdiff_t(full.rowStart[r]),
                         full.value.begin() + std::ptrdiff_t(full.rowStart[r + 1]));
    b[r] = cg.GetRhs()[r];
  }
  Compact(kept, b, *sys);
  return *sys;
}

// Every entry of the full system as Eigen's triplets.
const std::vector<Eigen::Triplet<double>>& Triplets() {
  static std::vector<Eigen::Triplet<double>> t;
  if (!t.empty()) return t;
  const FixedSparseMatrix& a = DamScene(1).Viscosity().GetSolver().GetFixedMatrix();
  for (std::size_t r = 0; r < a.rows; ++r)
    for (std::size_t p = a.rowStart[r]; p < a.rowStart[r + 1]; ++p) t.emplace_back(int(r), int(a.column[p]), a.value[p]);
  return t;
}

std::map<std::string, Figures> g_figures;
std::vector<double> g_oneWorkerRows;

void BM_OursAssembly(benchmark::State& state) {
  DamBreak& d = DamScene(LONG(state.range(0)));
  for (auto _ : state) d.Assemble();
  // The same bits for any worker count.
  const FixedSparseMatrix& a = d.Viscosity().GetSolver().GetFixedMatrix();
  const std::vector<double>& rows = a.value;
  if (state.range(0) == 1) g_oneWorkerRows = rows;
  else if (!g_oneWorkerRows.empty() && rows != g_oneWorkerRows) state.SkipWithError("rows differ from one worker's");
  state.counters["rows"] = double(a.rows);
  state.counters["entries"] = double(rows.size());
}

void BM_EigenSetFromTriplets(benchmark::State& state) {
  const auto& t = Triplets();
  const int n = int(DamScene(1).Viscosity().GetSolver().GetFixedMatrix().rows);
  for (auto _ : state) {
    EigenMatrix m(n, n);
    m.setFromTriplets(t.begin(), t.end());
    benchmark::DoNotOptimize(m.nonZeros());
  }
}

// Our solve at a modification of the factor, one worker, from x = 0; split: the iterations as the
// pressure solve runs them, in place of the step's fused ones.
Figures TimeOurs(benchmark::State& state, double modification, bool refactor = false, bool split = false) {
  const CompactSystem& sys = System();
  Grid_CGSolver& cg = OurSolver(sys);
  cg.SetPreconditioner(0.25, modification);
  cg.SetFarFirstBackward(DamScene(1).Viscosity().GetSolver().IsFarFirstBackward());
  cg.SetFusedProduct(!split && DamScene(1).Viscosity().GetSolver().IsFusedProduct());
  cg.SetWorkerCount(1);
  bool converged = false;
  for (auto _ : state) {
    cg.GetSolution().assign(sys.b.size(), 0.0);
    if (refactor) cg.ForgetFactor();
    converged = cg.Solve();
  }
  const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(cg.GetSolution().data(), Eigen::Index(sys.b.size()));
  const Figures f{int(cg.GetLastIterations()), MaxAbs(sys.rhs - sys.m * x) / MaxAbs(sys.rhs)};
  state.counters["iterations"] = f.iterations;
  state.counters["residual"] = f.residual;
  if (!converged) state.SkipWithError("did not converge");
  return f;
}

// The step's own setting: plain IC(0), whatever the container's modification. The matrix holds
// from solve to solve here, so the solver keeps its factor.
void BM_OursSolve(benchmark::State& state) {
  g_figures["ours"] = TimeOurs(state, DamScene(1).Viscosity().GetSolver().GetModification());
}

void BM_OursSolveSplit(benchmark::State& state) {
  g_figures["split"] = TimeOurs(state, DamScene(1).Viscosity().GetSolver().GetModification(), false, true);
}

// The same with a factor built anew for every solve (on the kept pattern), as a step whose matrix
// values changed needs it.
void BM_OursSolveRefactored(benchmark::State& state) {
  g_figures["refactored"] = TimeOurs(state, DamScene(1).Viscosity().GetSolver().GetModification(), true);
}

// The factor alone (the step's setting), with the substitution's copy by rows.
void BM_OursFactor(benchmark::State& state) {
  Grid_CGSolver& cg = OurSolver(System());
  for (auto _ : state) {
    cg.BuildPreconditioner(0.25, DamScene(1).Viscosity().GetSolver().GetModification());
    cg.BuildWavefronts(true);
  }
}

// The container's MIC(0) (0.97) beside: the viscous system is no M-matrix (its shear cross terms
// are positive), where the modified factor's dropped-fill compensation misleads.
void BM_OursSolveModified(benchmark::State& state) { g_figures["modified"] = TimeOurs(state, 0.97); }

template <class Ordering>
void BM_EigenIncompleteCholesky(benchmark::State& state) {
  g_figures[std::is_same_v<Ordering, Eigen::AMDOrdering<int>> ? "amd" : "natural"] =
      TimeEigenSolve<Ordering>(state, System());
}

using DiagonalCG = Eigen::ConjugateGradient<EigenMatrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<double>>;

void BM_EigenDiagonal(benchmark::State& state) {
  const CompactSystem& sys = System();
  const double tol = EigenTolerance<DiagonalCG>(sys);
  Figures f;
  for (auto _ : state) {
    DiagonalCG s;
    s.setTolerance(tol);
    s.setMaxIterations(100000);
    s.compute(sys.m);
    const Eigen::VectorXd x = s.solve(sys.rhs);
    f.iterations = int(s.iterations());
    f.residual = MaxAbs(sys.rhs - sys.m * x) / MaxAbs(sys.rhs);
  }
  state.counters["iterations"] = f.iterations;
  state.counters["residual"] = f.residual;
  g_figures["diagonal"] = f;
}

BENCHMARK(BM_OursAssembly)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenSetFromTriplets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursSolve)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursSolveSplit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursSolveRefactored)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursFactor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursSolveModified)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenIncompleteCholesky<Eigen::AMDOrdering<int>>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenIncompleteCholesky<Eigen::NaturalOrdering<int>>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenDiagonal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 5);
  auto ms = [&medians](const std::string& name) {
    auto it = medians.find(name);
    return it == medians.end() ? -1.0 : it->second * 1e-6;
  };
  const double one = ms("BM_OursAssembly/1"), eight = ms("BM_OursAssembly/8"), eigen = ms("BM_EigenSetFromTriplets");
  Grid_Viscosity& v = DamScene(1).Viscosity();
  const FixedSparseMatrix& a = v.GetSolver().GetFixedMatrix();
  const std::size_t entries = a.value.size();
  const std::int64_t faces = v.GetVariableOffset(1) + v.GetSolidFaceVelocity(2)->count;
  std::printf("system: %lld faces, %zu rows of liquid faces, %zu entries; %zu rows with a diagonal solved\n",
              static_cast<long long>(faces), a.rows, entries, System().b.size());
  std::printf("assembly: ours 1 worker %.1f ms (%.1f ns/entry), 8 workers %.1f ms; Eigen setFromTriplets %.1f ms; "
              "ours 8 / Eigen = %.2f, ours 1 / Eigen = %.2f\n",
              one, one * 1e6 / double(entries), eight, eigen, eight / eigen, one / eigen);
  const double ours = ms("BM_OursSolve");
  const double amd = ms("BM_EigenIncompleteCholesky<Eigen::AMDOrdering<int>>");
  const double natural = ms("BM_EigenIncompleteCholesky<Eigen::NaturalOrdering<int>>");
  const double diagonal = ms("BM_EigenDiagonal");
  std::printf("solve: ours IC(0) %.1f ms, %d iterations; Eigen IC AMD %.1f ms, %d; IC natural %.1f ms, %d; "
              "diagonal %.1f ms, %d\n",
              ours, g_figures["ours"].iterations, amd, g_figures["amd"].iterations, natural,
              g_figures["natural"].iterations, diagonal, g_figures["diagonal"].iterations);
  const double best = std::min({amd > 0 ? amd : 1e300, natural > 0 ? natural : 1e300, diagonal > 0 ? diagonal : 1e300});
  const double refactored = ms("BM_OursSolveRefactored");
  std::printf("solve: ours split (the pressure solve's iterations) %.1f ms, %d iterations: %.2f of best Eigen\n",
              ms("BM_OursSolveSplit"), g_figures["split"].iterations, ms("BM_OursSolveSplit") / best);
  std::printf("solve: ours with its factor built anew %.1f ms, %d iterations: %.2f of best Eigen; the factor alone "
              "%.1f ms\n",
              refactored, g_figures["refactored"].iterations, refactored / best, ms("BM_OursFactor"));
  std::printf("solve: ours / best Eigen = %.2f; the container's MIC(0) (0.97) %.1f ms, %d iterations: %.2f\n",
              ours / best, ms("BM_OursSolveModified"), g_figures["modified"].iterations,
              ms("BM_OursSolveModified") / best);
  return 0;
}
