#include "solvers/gauss_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "solvers/cg_solver.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

using Pool = ScalarGridControlThread<ScalarGridThread<iObject>, MPdata>;

// Sweeps as the projection does: red pass, black pass, then another sweep while the solver asks.
int SolveOnPool(Grid_GaussSolver& gs, Pool& pool) {
  int sweeps = 0;
  do {
    do pool.RunOnce(&gs);
    while (gs.AdvanceColour());
    ++sweeps;
  } while (gs.NextIteration());
  return sweeps;
}

struct GaussFixture {
  explicit GaussFixture(int n, LONG limit, double tolerance, LONG workers = 2) : res(n, n, n) {
    gs.SetOwner(&gs);
    gs.SetClearOnReset(true);
    gs.SetLimits(limit, tolerance);
    gs.SetRequestedResolution(res);
    gs.Prepare(0);
    EXPECT_TRUE(gs.HasState(kStateDataReady));
    EXPECT_TRUE(pool.Configure(nullptr, res, FALSE, {}, {}, workers, TRUE));
  }
  // A unit Laplacian on the interior cells, zero pressure on the border, seeded right-hand side.
  void Poisson(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto& a = *gs.GetCoefficients();
    for (LONG k = 1; k < res.z - 1; ++k)
      for (LONG j = 1; j < res.y - 1; ++j)
        for (LONG i = 1; i < res.x - 1; ++i) {
          for (double& c : a.At(i, j, k).a) c = 1.0;
          gs.GetRhs()->At(i, j, k) = u(rng);
        }
  }
  VecInt3D res;
  Grid_GaussSolver gs;
  Pool pool;
};

TEST(GaussSolver, CellWithoutCoefficientsKeepsPressureZero) {
  GaussFixture f(8, 50, 1e-10);
  f.Poisson(3);
  f.gs.GetCoefficients()->At(4, 4, 4) = {};
  f.gs.GetRhs()->At(4, 4, 4) = 5.0;
  SolveOnPool(f.gs, f.pool);
  EXPECT_EQ(f.gs.GetPressure()->At(4, 4, 4), 0.0);
  EXPECT_NE(f.gs.GetPressure()->At(3, 4, 4), 0.0);
}

TEST(GaussSolver, SweepCountRules) {
  const struct {
    LONG limit;
    double tolerance;
    double rhs;  // everywhere inside
    int maxSweeps, minSweeps;
  } cases[] = {
      {0, 1e-12, 1.0, 2, 2},   // limit 0: first sweep and at most one more
      {5, 1e-12, 1.0, 7, 7},   // limit n: at most n + 2
      {5, 10.0, 1.0, 1, 1},    // the first sweep changed nothing by the tolerance
      {5, 1e-12, 0.0, 1, 1},   // nothing to do
      {2147483647, 10.0, 1.0, 1, 1},  // the largest limit: its repeat count does not wrap
  };
  for (const auto& c : cases) {
    GaussFixture f(8, c.limit, c.tolerance);
    f.Poisson(1);
    for (LONG k = 1; k < 7; ++k)
      for (LONG j = 1; j < 7; ++j)
        for (LONG i = 1; i < 7; ++i) f.gs.GetRhs()->At(i, j, k) = c.rhs;
    const int sweeps = SolveOnPool(f.gs, f.pool);
    EXPECT_LE(sweeps, c.maxSweeps) << c.limit << " " << c.tolerance;
    EXPECT_GE(sweeps, c.minSweeps) << c.limit << " " << c.tolerance;
    // A second solve after an early stop has every sweep again.
    f.gs.Prepare(0);
    f.Poisson(1);
    for (LONG k = 1; k < 7; ++k)
      for (LONG j = 1; j < 7; ++j)
        for (LONG i = 1; i < 7; ++i) f.gs.GetRhs()->At(i, j, k) = c.rhs;
    EXPECT_EQ(SolveOnPool(f.gs, f.pool), sweeps);
  }
}

TEST(GaussSolver, SameBitsForAnyWorkerCount) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    GaussFixture f(13, 30, 1e-14, workers);
    f.Poisson(42);
    SolveOnPool(f.gs, f.pool);
    const Grid<double>& p = *f.gs.GetPressure();
    std::vector<double> got(p.cells, p.cells + p.count);
    if (first.empty())
      first = got;
    else
      EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(double)), 0) << workers;
  }
}

TEST(GaussSolver, ConvergesToTheConjugateGradientSolution) {
  const int n = 10;
  GaussFixture f(n, 3000, AccuracyToTolerance(1.0), 3);
  f.Poisson(9);
  SolveOnPool(f.gs, f.pool);
  // The same system as rows of interior cells.
  Grid_CGSolver cg;
  cg.SetOwner(&cg);
  cg.SetRequestedRows(std::size_t(n) * n * n);
  cg.Prepare(0);
  const auto& a = *f.gs.GetCoefficients();
  for (LONG k = 1; k < n - 1; ++k)
    for (LONG j = 1; j < n - 1; ++j)
      for (LONG i = 1; i < n - 1; ++i) {
        const std::int64_t c = a.Index(i, j, k);
        const std::int64_t nb[6] = {c - 1, c + 1, c - n, c + n, c - n * n, c + n * n};
        for (int q = 0; q < 6; ++q) {
          const LONG ni = LONG(nb[q] % n), nj = LONG(nb[q] / n % n), nk = LONG(nb[q] / n / n);
          cg.GetMatrix().AddEntry(c, c, 1.0);
          if (ni > 0 && nj > 0 && nk > 0 && ni < n - 1 && nj < n - 1 && nk < n - 1) cg.GetMatrix().AddEntry(c, nb[q], -1.0);
        }
        cg.GetRhs()[c] = f.gs.GetRhs()->cells[c];
      }
  cg.SetIterationLimit(500);
  cg.SetToleranceFactor(1e-13);
  cg.SetPreconditioner(0.25, 0.97);
  ASSERT_TRUE(cg.Solve());
  for (std::int64_t c = 0; c < a.count; ++c) EXPECT_NEAR(f.gs.GetPressure()->cells[c], cg.GetSolution()[c], 1e-9);
}

}  // namespace
