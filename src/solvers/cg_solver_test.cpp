#include "solvers/cg_solver.h"

#include <gtest/gtest.h>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/hostkit.h"
#include "solvers/linear_solver_test_util.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// A solver over a given system, owned by itself (the owner only gates readiness).
struct System {
  explicit System(std::size_t rows) {
    cg.SetOwner(&cg);
    cg.SetRequestedRows(rows);
    cg.SetClearOnReset(true);
    cg.Prepare(0);
  }
  Grid_CGSolver cg;
};

double MaxResidual(const SparseMatrix& a, const std::vector<double>& x, const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    double ax = 0.0;
    for (std::size_t p = 0; p < a.index[i].size(); ++p) ax += a.value[i][p] * x[a.index[i][p]];
    worst = std::max(worst, std::fabs(b[i] - ax));
  }
  return worst;
}

TEST(CGSolver, AccuracyTable) {
  const struct {
    double accuracy, factor;
  } cases[] = {{0.0, 0.01}, {0.05, 1e-3}, {0.1, 1e-4}, {0.35, 1e-6}, {0.5, 1e-8}, {0.99, 1e-12}, {1.0, 1e-13}, {7.0, 1e-13}};
  for (const auto& c : cases) EXPECT_EQ(AccuracyToTolerance(c.accuracy), c.factor) << c.accuracy;
}

TEST(CGSolver, ReadsTheContainersParameters) {
  hostkit::DocFixture doc;
  BaseObject* host = doc.Add(Onull, "container");
  hostkit::SetParam(host, kParamSolverIterations, GeData(LONG(120)));
  hostkit::SetParam(host, kParamSolverAccuracy, GeData(0.5));
  hostkit::SetParam(host, kParamPreconditionerMinDiagonal, GeData(0.25));
  hostkit::SetParam(host, kParamPreconditionerModification, GeData(0.97));
  Grid_CGSolver cg(host, nullptr);
  ASSERT_TRUE(cg.ReadParameters(0));
  EXPECT_EQ(cg.GetIterationLimit(), 120);
  EXPECT_EQ(cg.GetToleranceFactor(), 1e-8);
  EXPECT_EQ(cg.GetMinDiagonalRatio(), 0.25);
  EXPECT_EQ(cg.GetModification(), 0.97);
}

TEST(CGSolver, EdgeCasesOfTheSolve) {
  // b zero: at once, x untouched.
  System zero(4);
  zero.cg.SetIterationLimit(10);
  for (int i = 0; i < 4; ++i) zero.cg.GetMatrix().AddEntry(i, i, 2.0);
  zero.cg.GetSolution() = {1, 2, 3, 4};
  EXPECT_TRUE(zero.cg.Solve());
  EXPECT_EQ(zero.cg.GetSolution(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(zero.cg.GetLastIterations(), 0);

  // A limit below 1 answers false and leaves the cleared solution.
  System none(27);
  solver_test::PoissonSystem(3, none.cg.GetMatrix(), none.cg.GetRhs(), 5);
  none.cg.SetIterationLimit(0);
  EXPECT_FALSE(none.cg.Solve());
  for (double v : none.cg.GetSolution()) EXPECT_EQ(v, 0.0);

  // Without an owner the solver is never ready.
  Grid_CGSolver orphan;
  orphan.SetRequestedRows(3);
  orphan.Prepare(0);
  EXPECT_FALSE(orphan.HasState(kStateDataReady));
}

TEST(CGSolver, RowWithoutEntriesIsSkipped) {
  // Rows 0..3 a chain, row 4 empty (a cell that takes no part).
  System s(5);
  SparseMatrix& a = s.cg.GetMatrix();
  for (int i = 0; i < 4; ++i) {
    a.AddEntry(i, i, 2.5);
    if (i > 0) a.AddEntry(i, i - 1, -1.0);
    if (i < 3) a.AddEntry(i, i + 1, -1.0);
  }
  s.cg.GetRhs() = {1.0, -2.0, 0.5, 1.0, 0.0};
  s.cg.SetIterationLimit(50);
  s.cg.SetToleranceFactor(1e-12);
  s.cg.SetPreconditioner(0.25, 0.97);
  EXPECT_TRUE(s.cg.Solve());
  EXPECT_EQ(s.cg.GetFactor().invDiagonal[4], 0.0);
  EXPECT_EQ(s.cg.GetSolution()[4], 0.0);
  EXPECT_LT(MaxResidual(a, s.cg.GetSolution(), s.cg.GetRhs()), 1e-11);
}

TEST(CGSolver, ZeroModificationIsThePlainIncompleteFactor) {
  System s(64);
  SparseMatrix& a = s.cg.GetMatrix();
  std::vector<double> b;
  solver_test::PoissonSystem(4, a, b, 11);
  // Stronger diagonal so no pivot falls back to the matrix diagonal.
  for (std::size_t i = 0; i < 64; ++i) a.AddEntry(i, i, 0.5);
  s.cg.BuildPreconditioner(0.25, 0.0);
  // Dense reference: incomplete Cholesky on the pattern of A.
  const int n = 64;
  std::vector<double> l(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) l[i * n + j] = a.Get(i, j);
  for (int k = 0; k < n; ++k) {
    l[k * n + k] = std::sqrt(l[k * n + k]);
    for (int i = k + 1; i < n; ++i)
      if (a.Get(i, k) != 0.0) l[i * n + k] /= l[k * n + k];
    for (int j = k + 1; j < n; ++j)
      for (int i = j; i < n; ++i)
        if (a.Get(i, j) != 0.0 && a.Get(i, k) != 0.0 && a.Get(j, k) != 0.0) l[i * n + j] -= l[i * n + k] * l[j * n + k];
  }
  const auto& f = s.cg.GetFactor();
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(1.0 / f.invDiagonal[k], l[k * n + k], 1e-12) << k;
    for (std::size_t p = f.colStart[k]; p < f.colStart[k + 1]; ++p)
      EXPECT_NEAR(f.value[p], l[f.row[p] * n + k], 1e-12) << f.row[p] << "," << k;
  }
}

TEST(CGSolver, PoissonMatchesEigen) {
  const int n = 32;
  System s(std::size_t(n) * n * n);
  solver_test::PoissonSystem(n, s.cg.GetMatrix(), s.cg.GetRhs(), 1234);
  s.cg.SetIterationLimit(200);
  s.cg.SetToleranceFactor(AccuracyToTolerance(0.5));
  s.cg.SetPreconditioner(0.25, 0.97);
  ASSERT_TRUE(s.cg.Solve());
  EXPECT_LE(s.cg.GetLastIterations(), 200);

  const SparseMatrix& a = s.cg.GetMatrix();
  std::vector<Eigen::Triplet<double>> t;
  for (std::size_t i = 0; i < a.RowCount(); ++i)
    for (std::size_t p = 0; p < a.index[i].size(); ++p) t.emplace_back(int(i), int(a.index[i][p]), a.value[i][p]);
  Eigen::SparseMatrix<double> m(int(a.RowCount()), int(a.RowCount()));
  m.setFromTriplets(t.begin(), t.end());
  // Eigen's own conjugate gradient, far tighter than ours, stands in for the exact solution.
  Eigen::ConjugateGradient<Eigen::SparseMatrix<double>, Eigen::Lower | Eigen::Upper> reference(m);
  reference.setTolerance(1e-14);
  reference.setMaxIterations(5000);
  const Eigen::VectorXd ref = reference.solve(Eigen::Map<const Eigen::VectorXd>(s.cg.GetRhs().data(), int(a.RowCount())));
  double worst = 0.0, scale = ref.cwiseAbs().maxCoeff();
  for (std::size_t i = 0; i < a.RowCount(); ++i) worst = std::max(worst, std::fabs(ref[int(i)] - s.cg.GetSolution()[i]));
  EXPECT_LE(worst, 1e-6 * std::max(1.0, scale));
}

// The solve as one loop on one thread, in the order the threaded solve must reproduce.
bool ReferenceSolve(Grid_CGSolver& cg, std::vector<double>& x, LONG& iterations) {
  const std::vector<double>& b = cg.GetRhs();
  const std::size_t n = b.size();
  x.assign(n, 0.0);
  iterations = 0;
  std::vector<double> r = b, z(n), s(n), q(n);
  const double tol = std::fabs(r[VectorMaxAbsIndex(n, r.data())]) * cg.GetToleranceFactor();
  cg.BuildPreconditioner(cg.GetMinDiagonalRatio(), cg.GetModification());
  FixedSparseMatrix a;
  a.ConstructFrom(cg.GetMatrix());
  cg.ApplyPreconditioner(r, z);
  double rho = VectorDot(n, z.data(), r.data());
  s = z;
  for (LONG it = 0; it < cg.GetIterationLimit(); ++it) {
    iterations = it + 1;
    double sz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t p = a.rowStart[i]; p < a.rowStart[i + 1]; ++p) sum += a.value[p] * s[a.column[p]];
      q[i] = sum;
      sz += s[i] * sum;
    }
    const double alpha = rho / sz;
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * s[i];
      r[i] -= alpha * q[i];
      residual = std::max(residual, std::fabs(r[i]));
    }
    if (residual <= tol) return true;
    cg.ApplyPreconditioner(r, z);
    const double rhoNew = VectorDot(n, z.data(), r.data());
    const double beta = rhoNew / rho;
    for (std::size_t i = 0; i < n; ++i) s[i] = z[i] + beta * s[i];
    rho = rhoNew;
  }
  return false;
}

// The substitutions run in wavefronts on any number of workers and still give the serial bits:
// below one sum chunk the whole solve equals the one-loop solve; above it every worker count
// gives the same bits and iterations. So does a backward substitution summed from the far end.
TEST(CGSolver, WorkersGiveTheSameBits) {
  const struct {
    int n;
    bool matchesOneLoop;
    bool farFirst;
    bool fused = false;
  } cases[] = {{5, true, false},  {23, true, false},        {34, false, false},
               {23, false, true}, {34, false, true},        {34, false, false, true}};
  for (const auto& c : cases) {
    std::vector<double> first;
    LONG firstIterations = -1;
    for (LONG workers : {1, 3, 8}) {
      System s(std::size_t(c.n) * c.n * c.n);
      solver_test::PoissonSystem(c.n, s.cg.GetMatrix(), s.cg.GetRhs(), 77);
      s.cg.SetIterationLimit(300);
      s.cg.SetToleranceFactor(1e-10);
      s.cg.SetPreconditioner(0.25, 0.97);
      s.cg.SetFarFirstBackward(c.farFirst);
      s.cg.SetFusedProduct(c.fused);
      s.cg.SetWorkerCount(workers);
      ASSERT_TRUE(s.cg.Solve()) << c.n << " on " << workers;
      if (first.empty()) {
        first = s.cg.GetSolution();
        firstIterations = s.cg.GetLastIterations();
        if (c.matchesOneLoop) {
          std::vector<double> x;
          LONG iterations = 0;
          ASSERT_TRUE(ReferenceSolve(s.cg, x, iterations));
          EXPECT_EQ(iterations, firstIterations) << c.n;
          EXPECT_TRUE(x == first) << c.n;
        }
      } else {
        EXPECT_EQ(s.cg.GetLastIterations(), firstIterations) << c.n << " on " << workers;
        EXPECT_TRUE(s.cg.GetSolution() == first) << c.n << " on " << workers;
      }
    }
  }
}

// A 7-point grid numbered x fastest: blocks are tiles of whole lines, and every row waits only for
// rows of its own block that come before it in the block's order or for blocks of earlier levels,
// both ways; the levels are far fewer than a level per line and layer.
// Every row in one block; each way's levels meet every dependency of the factor. The block count.
std::size_t ExpectLevelsMeetTheFactor(const Grid_CGSolver& cg, std::size_t rows, std::size_t levelBound) {
  const auto& w = cg.GetWavefronts();
  const auto& f = cg.GetFactor();
  const std::size_t blocks = w.blockStart.size() - 1;
  EXPECT_EQ(w.blockStart.back(), rows);
  std::vector<std::size_t> blockOf(rows);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t r = w.blockStart[b]; r < w.blockStart[b + 1]; ++r) blockOf[r] = b;
  const struct {
    const std::vector<std::uint32_t>& blocks;
    const std::vector<std::size_t>& levels;
    bool forward;
  } ways[] = {{w.forwardBlocks, w.forwardLevels, true}, {w.backwardBlocks, w.backwardLevels, false}};
  for (const auto& way : ways) {
    EXPECT_EQ(way.blocks.size(), blocks);
    if (way.blocks.size() != blocks) return blocks;
    std::vector<std::size_t> levelOf(blocks);
    for (std::size_t l = 0; l + 1 < way.levels.size(); ++l)
      for (std::size_t k = way.levels[l]; k < way.levels[l + 1]; ++k) levelOf[way.blocks[k]] = l;
    EXPECT_LT(way.levels.size() - 1, levelBound) << "fewer levels than lines and layers";
    for (std::size_t c = 0; c < rows; ++c)
      for (std::size_t p = f.colStart[c]; p < f.colStart[c + 1]; ++p) {
        // Entry (r, c), r > c: forwards r waits for c, backwards c waits for r.
        const std::size_t r = f.row[p], waiting = way.forward ? r : c, waitedFor = way.forward ? c : r;
        if (blockOf[waiting] == blockOf[waitedFor]) continue;
        EXPECT_LT(levelOf[blockOf[waitedFor]], levelOf[blockOf[waiting]]) << waiting << " waits for " << waitedFor;
        if (levelOf[blockOf[waitedFor]] >= levelOf[blockOf[waiting]]) return blocks;
      }
  }
  return blocks;
}

TEST(CGSolver, WavefrontsOfAGrid) {
  const int n = 34;
  System s(std::size_t(n) * n * n);
  solver_test::PoissonSystem(n, s.cg.GetMatrix(), s.cg.GetRhs(), 3);
  s.cg.BuildPreconditioner(0.25, 0.97);
  s.cg.BuildWavefronts();
  const auto& w = s.cg.GetWavefronts();
  const std::size_t rows = std::size_t(n) * n * n, blocks = w.blockStart.size() - 1;
  for (std::size_t b = 0; b < blocks; ++b) {
    EXPECT_EQ(w.blockStart[b] % n, 0u) << "block " << b << " starts inside a line";
    if (b + 1 < blocks) {
      EXPECT_GT(w.blockStart[b + 1] - w.blockStart[b], std::size_t(n)) << "several lines a block";
    }
  }
  ExpectLevelsMeetTheFactor(s.cg, rows, std::size_t(2 * n));
}

// Row r decoupled from its neighbours: the matrix's pattern changes as when a cell changes state.
void Decouple(SparseMatrix& a, std::uint32_t r) {
  for (std::size_t p = 0; p < a.index[r].size(); ++p) {
    const std::uint32_t c = a.index[r][p];
    if (c == r) continue;
    auto& row = a.index[c];
    const auto at = std::find(row.begin(), row.end(), r) - row.begin();
    row.erase(row.begin() + at);
    a.value[c].erase(a.value[c].begin() + at);
  }
  const double d = a.Get(r, r);
  a.index[r].assign(1, r);
  a.value[r].assign(1, d);
}

// One solver solves a system, the same pattern with other values, then a changed pattern: the kept
// factor pattern and wavefronts serve while the pattern holds and are built anew once it changes,
// and every solve has the one-loop bits and iteration count, on one worker and on several.
TEST(CGSolver, AKeptScheduleFollowsThePattern) {
  const int n = 14;
  const std::size_t rows = std::size_t(n) * n * n;
  for (const LONG workers : {1, 3, 8}) {
    System s(rows);
    s.cg.SetIterationLimit(300);
    s.cg.SetToleranceFactor(1e-10);
    s.cg.SetPreconditioner(0.25, 0.97);
    s.cg.SetWorkerCount(workers);
    SparseMatrix a;
    std::vector<double> b;
    solver_test::PoissonSystem(n, a, b, 5);
    const struct {
      const char* what;
      double scale;
      int decouple;  // a row to decouple, or -1
      LONG builds;
    } steps[] = {{"first", 1.0, -1, 1}, {"other values", 1.5, -1, 1}, {"a cell changed", 1.5, 40, 2},
                 {"the same again", 0.75, -1, 2}, {"another cell", 0.75, 1000, 3}};
    for (const auto& step : steps) {
      SCOPED_TRACE(::testing::Message() << step.what << " on " << workers);
      if (step.decouple >= 0) Decouple(a, std::uint32_t(step.decouple));
      for (auto& row : a.value)
        for (double& v : row) v *= step.scale;
      s.cg.GetMatrix() = a;
      s.cg.GetRhs() = b;
      s.cg.GetSolution().assign(rows, 0.0);
      ASSERT_TRUE(s.cg.Solve());
      EXPECT_EQ(s.cg.GetPatternBuilds(), step.builds);
      System reference(rows);
      reference.cg.GetMatrix() = a;
      reference.cg.GetRhs() = b;
      reference.cg.SetIterationLimit(300);
      reference.cg.SetToleranceFactor(1e-10);
      reference.cg.SetPreconditioner(0.25, 0.97);
      std::vector<double> x;
      LONG iterations = 0;
      ASSERT_TRUE(ReferenceSolve(reference.cg, x, iterations));
      EXPECT_EQ(s.cg.GetLastIterations(), iterations);
      EXPECT_TRUE(s.cg.GetSolution() == x);
    }
  }
}

// Rows r and c no longer wait for each other.
void Unlink(SparseMatrix& a, std::uint32_t r, std::uint32_t c) {
  for (const auto& [from, to] : {std::pair{r, c}, std::pair{c, r}}) {
    auto& row = a.index[from];
    const auto at = std::find(row.begin(), row.end(), to) - row.begin();
    ASSERT_LT(std::size_t(at), row.size());
    row.erase(row.begin() + at);
    a.value[from].erase(a.value[from].begin() + at);
  }
}

// A walled grid as the gas solver assembles it: the floor, two sides and the first line of every
// layer decoupled, the top line of every layer and the top layer waiting only for the cells below
// them. Its wall cells go with the tiles beside them: about the blocks of the open grid, not a block
// per wall cell (a 64^3 plume had 25,352 and its frame ran slower on 8 workers than on one), and
// the solve keeps its bits and iteration count on any number of workers.
TEST(CGSolver, WallCellsGoWithTheTilesBesideThem) {
  const int n = 34;
  const std::size_t rows = std::size_t(n) * n * n;
  auto id = [n](int i, int j, int k) { return std::uint32_t(i + n * (j + n * k)); };
  SparseMatrix a;
  std::vector<double> b;
  solver_test::PoissonSystem(n, a, b, 11);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        if (i == 0 || i == n - 1 || j == 0 || k == 0) {
          Decouple(a, id(i, j, k));
          continue;
        }
        // The top line keeps the cell below it; the top layer keeps the cell beneath.
        if (j == n - 1 && k < n - 1) {
          if (i + 1 < n - 1) Unlink(a, id(i, j, k), id(i + 1, j, k));
          if (k + 1 < n - 1) Unlink(a, id(i, j, k), id(i, j, k + 1));
        }
        if (k == n - 1) {
          if (i + 1 < n - 1) Unlink(a, id(i, j, k), id(i + 1, j, k));
          if (j + 1 < n) Unlink(a, id(i, j, k), id(i, j + 1, k));
        }
      }
  System open(rows), walled(rows);
  solver_test::PoissonSystem(n, open.cg.GetMatrix(), open.cg.GetRhs(), 11);
  walled.cg.GetMatrix() = a;
  for (System* s : {&open, &walled}) {
    s->cg.BuildPreconditioner(0.25, 0.97);
    s->cg.BuildWavefronts();
  }
  const std::size_t openBlocks = ExpectLevelsMeetTheFactor(open.cg, rows, std::size_t(2 * n));
  const std::size_t walledBlocks = ExpectLevelsMeetTheFactor(walled.cg, rows, std::size_t(2 * n));
  EXPECT_LE(walledBlocks, openBlocks + 2 * std::size_t(n));

  std::vector<double> x;
  LONG iterations = 0;
  for (const LONG workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    System s(rows);
    s.cg.SetIterationLimit(300);
    s.cg.SetToleranceFactor(1e-10);
    s.cg.SetPreconditioner(0.25, 0.97);
    s.cg.SetWorkerCount(workers);
    s.cg.GetMatrix() = a;
    s.cg.GetRhs() = b;
    s.cg.GetSolution().assign(rows, 0.0);
    ASSERT_TRUE(s.cg.Solve());
    if (workers == 1) {
      x = s.cg.GetSolution();
      iterations = s.cg.GetLastIterations();
      EXPECT_LT(MaxResidual(a, x, b), 1e-9);
      continue;
    }
    EXPECT_EQ(s.cg.GetLastIterations(), iterations);
    EXPECT_TRUE(s.cg.GetSolution() == x);
  }
}

// The owner refills a compressed matrix in place: a changed pattern of the same size is noticed
// all the same, and the solve agrees bit for bit with the row-wise one.
TEST(CGSolver, AKeptScheduleFollowsACompressedPatternFilledInPlace) {
  const int n = 10;
  const std::size_t rows = std::size_t(n) * n * n;
  SparseMatrix a;
  std::vector<double> b;
  solver_test::PoissonSystem(n, a, b, 9);
  System compressed(rows), rowWise(rows);
  compressed.cg.SetCompressedInput(true);
  compressed.cg.Prepare(0);
  for (System* s : {&compressed, &rowWise}) {
    s->cg.SetIterationLimit(300);
    s->cg.SetToleranceFactor(1e-10);
    s->cg.SetPreconditioner(0.25, 0.97);
    s->cg.SetWorkerCount(3);
  }
  for (const int step : {0, 1, 2}) {
    if (step == 1) Decouple(a, 7);
    if (step == 2) {
      // A coupling moved elsewhere: as many entries as before, in other places.
      for (const auto& [r, c] : {std::pair<std::uint32_t, std::uint32_t>{8, 9}, {9, 8}}) {
        const auto at = std::find(a.index[r].begin(), a.index[r].end(), c) - a.index[r].begin();
        a.index[r].erase(a.index[r].begin() + at);
        a.value[r].erase(a.value[r].begin() + at);
      }
      a.AddEntry(8, 500, -1.0);
      a.AddEntry(500, 8, -1.0);
    }
    const int decouple = step;
    compressed.cg.GetFixedMatrix().ConstructFrom(a);
    compressed.cg.GetRhs() = b;
    rowWise.cg.GetMatrix() = a;
    rowWise.cg.GetRhs() = b;
    for (System* s : {&compressed, &rowWise}) {
      s->cg.GetSolution().assign(rows, 0.0);
      ASSERT_TRUE(s->cg.Solve()) << decouple;
    }
    EXPECT_EQ(compressed.cg.GetLastIterations(), rowWise.cg.GetLastIterations()) << decouple;
    EXPECT_TRUE(compressed.cg.GetSolution() == rowWise.cg.GetSolution()) << decouple;
  }
  EXPECT_EQ(compressed.cg.GetPatternBuilds(), 3);
  EXPECT_EQ(rowWise.cg.GetPatternBuilds(), 3);
}

// A solve keeps the factor of the one before while the matrix's diagonal and upper entries and the
// settings hold bit for bit, and factors again otherwise, on the kept pattern while that holds; a
// compressed input refilled in place is compared all the same. The second solve has the bits and
// iterations of a fresh solver on any worker count; the changes fall in the second sum chunk.
TEST(CGSolver, KeepsItsFactorWhileTheMatrixHolds) {
  const int n = 26;
  const std::size_t rows = std::size_t(n) * n * n;
  const std::uint32_t late = std::uint32_t(rows - 30);
  const struct {
    const char* change;
    bool kept;
    LONG builds;
    bool compressedToo;  // where a matrix refilled in place could hide the change
  } cases[] = {{"nothing", true, 1, true},       {"a diagonal", false, 1, false}, {"a coupling by one ulp", false, 1, true},
               {"the settings", false, 1, false}, {"forgotten", false, 1, false},  {"the pattern", false, 2, true}};
  SparseMatrix first;
  std::vector<double> b;
  solver_test::PoissonSystem(n, first, b, 31);
  auto setUp = [&](System& s, bool compressed, LONG workers) {
    s.cg.SetCompressedInput(compressed);
    s.cg.Prepare(0);
    s.cg.SetIterationLimit(300);
    s.cg.SetToleranceFactor(1e-2);
    s.cg.SetPreconditioner(0.25, 0.97);
    s.cg.SetWorkerCount(workers);
  };
  auto solve = [&](System& s, const SparseMatrix& a) {
    if (s.cg.HasCompressedInput()) s.cg.GetFixedMatrix().ConstructFrom(a);
    else s.cg.GetMatrix() = a;
    s.cg.GetRhs() = b;
    s.cg.GetSolution().assign(rows, 0.0);
    return s.cg.Solve();
  };
  for (const bool compressed : {false, true})
    for (const auto& c : cases) {
      if (compressed && !c.compressedToo) continue;
      const std::string change = c.change;
      SparseMatrix a = first;
      if (change == "a diagonal") {
        a.AddEntry(late, late, 0.5);
      } else if (change == "a coupling by one ulp") {
        for (const auto& [r, col] : {std::pair{late, late + 1}, std::pair{late + 1, late}})
          for (std::size_t p = 0; p < a.index[r].size(); ++p)
            if (a.index[r][p] == col) a.value[r][p] = std::nextafter(a.value[r][p], 0.0);
      } else if (change == "the pattern") {
        // A coupling of two far rows, the diagonals raised to keep the system definite.
        for (const auto& [r, col] : {std::pair{std::uint32_t(0), late}, std::pair{late, std::uint32_t(0)}}) {
          a.AddEntry(r, col, -0.25);
          a.AddEntry(r, r, 0.25);
        }
      }
      System fresh(rows);
      setUp(fresh, compressed, 1);
      if (change == "the settings") fresh.cg.SetPreconditioner(0.25, 0.5);
      ASSERT_TRUE(solve(fresh, a));
      for (const LONG workers : {1, 2, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << change << (compressed ? ", compressed" : ", row-wise") << " on " << workers);
        System kept(rows);
        setUp(kept, compressed, workers);
        ASSERT_TRUE(solve(kept, first));
        EXPECT_FALSE(kept.cg.FactorWasKept());
        if (change == "the settings") kept.cg.SetPreconditioner(0.25, 0.5);
        if (change == "forgotten") kept.cg.ForgetFactor();
        ASSERT_TRUE(solve(kept, a));
        EXPECT_EQ(kept.cg.FactorWasKept(), c.kept);
        EXPECT_EQ(kept.cg.GetPatternBuilds(), c.builds);
        EXPECT_EQ(kept.cg.GetLastIterations(), fresh.cg.GetLastIterations());
        EXPECT_TRUE(kept.cg.GetSolution() == fresh.cg.GetSolution());
        EXPECT_TRUE(kept.cg.GetFactor().value == fresh.cg.GetFactor().value);
        EXPECT_TRUE(kept.cg.GetFactor().invDiagonal == fresh.cg.GetFactor().invDiagonal);
      }
    }
}

// The fused iterations are the split ones in other rounding: the same iterations within one, a
// solution as close as the tolerance allows and its residual met, an empty row left at 0, and the
// kept factor's second solve the first one's bits. The cases: a grid below and above one sum chunk,
// and one with positive couplings between its lines (no M-matrix, as the viscous system) and an
// empty row.
TEST(CGSolver, FusedIterationsFollowTheSplitOnes) {
  const struct {
    int n;
    double modification;
    bool crossTerms;
  } cases[] = {{5, 0.97, false}, {26, 0.0, false}, {9, 0.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << (c.crossTerms ? " with cross terms" : ""));
    const std::size_t rows = std::size_t(c.n) * c.n * c.n;
    SparseMatrix a;
    std::vector<double> b;
    solver_test::PoissonSystem(c.n, a, b, 13);
    const std::uint32_t empty = std::uint32_t(rows / 2);
    if (c.crossTerms) {
      // Couplings of +0.2 to the cells one line up and one across, the diagonal raised to keep
      // the system definite; one row decoupled entirely.
      for (std::uint32_t r = 0; r + c.n + 1 < rows; ++r) {
        const std::uint32_t col = r + std::uint32_t(c.n) + 1;
        a.AddEntry(r, col, 0.2);
        a.AddEntry(col, r, 0.2);
        a.AddEntry(r, r, 0.2);
        a.AddEntry(col, col, 0.2);
      }
      for (std::uint32_t other : a.index[empty]) {
        if (other == empty) continue;
        auto& row = a.index[other];
        const auto at = std::find(row.begin(), row.end(), empty);
        a.value[other].erase(a.value[other].begin() + (at - row.begin()));
        row.erase(at);
      }
      a.index[empty].clear();
      a.value[empty].clear();
      b[empty] = 0.0;
    }
    std::vector<double> x[2];
    LONG iterations[2] = {0, 0};
    for (const bool fused : {false, true}) {
      System s(rows);
      s.cg.GetMatrix() = a;
      s.cg.GetRhs() = b;
      s.cg.SetIterationLimit(500);
      s.cg.SetToleranceFactor(1e-10);
      s.cg.SetPreconditioner(0.25, c.modification);
      s.cg.SetFusedProduct(fused);
      ASSERT_TRUE(s.cg.Solve()) << fused;
      x[fused] = s.cg.GetSolution();
      iterations[fused] = s.cg.GetLastIterations();
      if (!fused) continue;
      EXPECT_LE(MaxResidual(a, x[1], b), 2e-10 * std::fabs(b[VectorMaxAbsIndex(rows, b.data())]));
      if (c.crossTerms) {
        EXPECT_EQ(x[1][empty], 0.0);
      }
      s.cg.GetSolution().assign(rows, 0.0);
      ASSERT_TRUE(s.cg.Solve());
      EXPECT_TRUE(s.cg.FactorWasKept());
      EXPECT_TRUE(s.cg.GetSolution() == x[1]);
      EXPECT_EQ(s.cg.GetLastIterations(), iterations[1]);
    }
    EXPECT_LE(std::max(iterations[1], iterations[0]) - std::min(iterations[1], iterations[0]), 1);
    double worst = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
      worst = std::max(worst, std::fabs(x[1][i] - x[0][i]));
      scale = std::max(scale, std::fabs(x[0][i]));
    }
    EXPECT_LE(worst, 1e-8 * scale);
  }
}

TEST(SparseMatrix, AddEntryKeepsColumnsSortedAndRefusesStrayIndices) {
  SparseMatrix a(4);
  EXPECT_TRUE(a.AddEntry(1, 3, 1.0));
  EXPECT_TRUE(a.AddEntry(1, 0, 2.0));
  EXPECT_TRUE(a.AddEntry(1, 2, 3.0));
  EXPECT_TRUE(a.AddEntry(1, 3, 0.5));
  EXPECT_EQ(a.index[1], (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(a.value[1], (std::vector<double>{2.0, 3.0, 1.5}));
  EXPECT_FALSE(a.AddEntry(4, 0, 1.0));
  EXPECT_FALSE(a.AddEntry(0, 4, 1.0));
  EXPECT_TRUE(a.index[0].empty());
  FixedSparseMatrix f;
  f.ConstructFrom(a);
  std::vector<double> y{9, 9, 9, 9};
  f.Multiply({1.0, 1.0, 1.0}, y);
  EXPECT_EQ(y, (std::vector<double>{9, 9, 9, 9})) << "a vector of the wrong length is refused";
  f.Multiply({1.0, 1.0, 1.0, 2.0}, y);
  EXPECT_EQ(y, (std::vector<double>{0, 8.0, 0, 0}));
}

// Rows of every length from none to nine side by side, four at a time and the rest alone, give
// the bits of one loop over each row, and the dot product its row-order sum.
TEST(SparseMatrix, RowsSideBySideGiveTheOneLoopBits) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  const std::size_t n = 23;
  SparseMatrix a(n);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = d(gen);
    for (std::size_t k = 0; k < (i * 7) % 10; ++k) a.AddEntry(i, gen() % n, d(gen));
  }
  FixedSparseMatrix f;
  f.ConstructFrom(a);
  std::vector<double> expected;
  f.Multiply(x, expected);
  for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, n}, {3, 18}, {5, 6}, {7, 7}}) {
    std::vector<double> y(n, 9.0);
    double dot = 0.0;
    for (std::size_t i = begin; i < end; ++i) dot += x[i] * expected[i];
    EXPECT_EQ(MultiplyRowsDot(f, x.data(), y.data(), begin, end), dot) << begin << " to " << end;
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(y[i], i >= begin && i < end ? expected[i] : 9.0) << i;
  }
}

}  // namespace
