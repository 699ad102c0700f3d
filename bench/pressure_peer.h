// The pressure benchmarks' peer: a projection's conjugate-gradient system cut down to the rows that
// take part, as our matrix and as an Eigen 3.4 matrix, with our MIC(0) solver and Eigen's
// ConjugateGradient + IncompleteCholesky set up to the same target max|r| <= 1e-8 max|b|.
#pragma once

#include <benchmark/benchmark.h>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <map>
#include <utility>
#include <vector>

#include "solvers/cg_solver.h"
#include "solvers/sparse_matrix.h"

namespace pressurepeer {

using QUARN_GLOBAL::QUARN_TOLUM::Grid_CGSolver;
using QUARN_GLOBAL::QUARN_TOLUM::SparseMatrix;
using EigenMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
constexpr double kTarget = 1e-8;

template <class Ordering>
using EigenCG =
    Eigen::ConjugateGradient<EigenMatrix, Eigen::Lower | Eigen::Upper, Eigen::IncompleteCholesky<double, Eigen::Lower, Ordering>>;

struct CompactSystem {
  SparseMatrix a;
  std::vector<double> b;
  EigenMatrix m;
  Eigen::VectorXd rhs;
};

// The rows with entries, renumbered in order; entries towards rows without any (cells held at
// pressure 0) and zero entries are left out.
inline void Compact(const SparseMatrix& full, const std::vector<double>& fullB, CompactSystem& sys) {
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
      if (col < 0 || full.value[i][q] == 0.0) continue;
      sys.a.AddEntry(std::size_t(row[i]), std::size_t(col), full.value[i][q]);
      t.emplace_back(row[i], col, full.value[i][q]);
    }
  }
  sys.m.resize(m, m);
  sys.m.setFromTriplets(t.begin(), t.end());
  sys.m.makeCompressed();
  sys.rhs = Eigen::Map<const Eigen::VectorXd>(sys.b.data(), m);
}

// Phases 0 to 2 of a projection on the pool: the system as the solve sees it.
template <class Pool, class Projection>
void Assemble(Pool& pool, Projection& p) {
  for (int phase = 0; phase < 3 && p.NextIteration(); ++phase) {
    if (p.GetIterationIndex() >= 3) break;
    p.Prepare(0);
    pool.RunOnce(&p);
    p.Finish();
  }
}

inline double MaxAbs(const Eigen::VectorXd& v) { return v.cwiseAbs().maxCoeff(); }

// Our solver on a copy of the system, at the containers' preconditioner settings.
inline Grid_CGSolver& OurSolver(const CompactSystem& sys) {
  static Grid_CGSolver cg;
  cg.SetOwner(&cg);
  cg.GetMatrix() = sys.a;
  cg.GetRhs() = sys.b;
  cg.SetIterationLimit(100000);
  cg.SetToleranceFactor(kTarget);
  cg.SetPreconditioner(0.25, 0.97);
  return cg;
}

// The loosest Eigen tolerance (its relative 2-norm) that still meets max|r| <= 1e-8 max|b|.
template <class Solver>
double EigenTolerance(const CompactSystem& sys) {
  static std::map<const void*, double> chosen;
  if (chosen.count(&sys)) return chosen[&sys];
  double tol = kTarget;
  Solver s;
  s.setMaxIterations(100000);
  s.compute(sys.m);
  for (int tries = 0; tries < 20; ++tries, tol *= 0.5) {
    s.setTolerance(tol);
    const Eigen::VectorXd x = s.solve(sys.rhs);
    if (MaxAbs(sys.rhs - sys.m * x) <= kTarget * MaxAbs(sys.rhs)) break;
  }
  return chosen[&sys] = tol;
}

struct Figures {
  int iterations = 0;
  double residual = 0.0;  // max|r| / max|b|
};

// The timed loops of the benchmarks: our factor, our factor and solve from x = 0, Eigen's factor,
// Eigen's factor and solve.
inline void TimeOurFactor(benchmark::State& state, const CompactSystem& sys) {
  Grid_CGSolver& cg = OurSolver(sys);
  for (auto _ : state) cg.BuildPreconditioner(0.25, 0.97);
}

inline Figures TimeOurSolve(benchmark::State& state, const CompactSystem& sys, LONG workers = 1) {
  Grid_CGSolver& cg = OurSolver(sys);
  cg.SetWorkerCount(workers);
  bool converged = false;
  for (auto _ : state) {
    cg.GetSolution().assign(sys.b.size(), 0.0);
    // Factor and solve, as a step whose matrix values changed: the solver would keep the factor of
    // an unchanged matrix (its pattern and schedule are kept either way).
    cg.ForgetFactor();
    converged = cg.Solve();
  }
  const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(cg.GetSolution().data(), Eigen::Index(sys.b.size()));
  const Figures f{int(cg.GetLastIterations()), MaxAbs(sys.rhs - sys.m * x) / MaxAbs(sys.rhs)};
  state.counters["iterations"] = f.iterations;
  state.counters["residual"] = f.residual;
  if (!converged) state.SkipWithError("did not converge");
  return f;
}

template <class Ordering>
void TimeEigenFactor(benchmark::State& state, const CompactSystem& sys) {
  for (auto _ : state) {
    EigenCG<Ordering> s;
    s.compute(sys.m);
    benchmark::DoNotOptimize(s.info());
  }
}

template <class Ordering>
Figures TimeEigenSolve(benchmark::State& state, const CompactSystem& sys) {
  const double tol = EigenTolerance<EigenCG<Ordering>>(sys);
  Figures f;
  for (auto _ : state) {
    EigenCG<Ordering> s;
    s.setTolerance(tol);
    s.setMaxIterations(100000);
    s.compute(sys.m);
    const Eigen::VectorXd x = s.solve(sys.rhs);
    f.iterations = int(s.iterations());
    f.residual = MaxAbs(sys.rhs - sys.m * x) / MaxAbs(sys.rhs);
  }
  state.counters["iterations"] = f.iterations;
  state.counters["residual"] = f.residual;
  state.counters["tolerance"] = tol;
  return f;
}

}  // namespace pressurepeer
