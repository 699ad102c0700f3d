// @brief Preconditioned conjugate gradient with a modified incomplete Cholesky factor of level zero
// (`Grid_CGSolver`), the linear solver the pressure projection and the viscosity step embed.
//
// The owner sizes the system, fills it and solves once per step:
//
//   cg.SetOwner(this);
//   cg.SetRequestedRows(cellCount);
//   cg.Prepare(0);                           // clears matrix and right-hand side
//   cg.GetMatrix().AddEntry(c, c, a); ...    // each worker its own rows
//   cg.GetRhs()[c] += div;
//   cg.Solve();                              // on the scene's workers
//   double p = cg.GetSolution()[c];
//   cg.Finish();                             // frees the system again
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "solvers/sparse_matrix.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Container parameters of the linear solvers.
enum : LONG {
  kParamSolverIterations = 1021,
  kParamSolverAccuracy = 1022,
  kParamPreconditionerMinDiagonal = 1045,
  kParamPreconditionerModification = 1046,
};

// The relative tolerance of an accuracy setting: 0 gives 1e-2, then one decade per tenth from 1e-3
// below 0.1 down to 1e-13 from 1.0 on.
double AccuracyToTolerance(double accuracy);

class Grid_CGSolver : public iObject {
 public:
  // Strict lower part of the factor by columns, with the inverse of its diagonal.
  struct Factor {
    std::size_t n = 0;
    std::vector<double> invDiagonal;
    std::vector<double> value;
    std::vector<std::uint32_t> row;
    std::vector<std::size_t> colStart;  // n + 1 entries
    std::vector<double> matrixDiagonal;
  };

  Grid_CGSolver() = default;
  Grid_CGSolver(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}

  bool IsSerial() const override { return true; }
  // Right-hand side to 0, the solution too with the clear flag, every row emptied.
  void Reset() override;
  void FreeData(bool all) override;
  bool ReadParameters(int flags) override;
  void ReleaseLinks() override;
  // Sizes the system to the requested rows and clears it; not ready without an owner.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override { FreeData(false); }
  iBase* Clone() const override { return CloneAs(*this); }

  // True when converged (or the right-hand side is zero); false at the iteration limit, on a
  // vanishing or undefined rho, with a limit below 1, or with a row-wise matrix of another size
  // than the right-hand side. x is the last iterate either way. The result has the same bits for
  // any worker count: the factor and the substitutions run in wavefronts of row blocks, each row
  // computing the serial expression, and the dot products are summed in fixed row chunks in chunk
  // order. The factor's pattern and its wavefronts are kept from solve to solve while the
  // matrix's pattern holds, and the factor itself while its diagonal and upper entries and the
  // preconditioner settings hold bit for bit.
  bool Solve();
  // The factor on the calling thread, as one loop; the next solve builds its pattern afresh.
  void BuildPreconditioner(double minDiagonalRatio, double modification);
  // z = M^-1 r on the calling thread; nothing when the lengths differ from the factor's.
  void ApplyPreconditioner(const std::vector<double>& r, std::vector<double>& z) const;

  iObject* GetOwner() const { return owner_; }
  void SetOwner(iObject* owner) { owner_ = owner; }
  void SetRequestedRows(std::size_t rows) { requestedRows_ = rows; }
  void SetClearOnReset(bool on) { clear_ = on; }
  void SetIterationLimit(LONG limit) { iterationLimit_ = limit; }
  // Workers of the solve; 0 takes the scene's thread count (the host's CPU count without a scene),
  // fewer for small systems, where starting them costs more than they save.
  void SetWorkerCount(LONG count) { workerCount_ = count; }
  LONG GetIterationLimit() const { return iterationLimit_; }
  void SetToleranceFactor(double factor) { toleranceFactor_ = factor; }
  double GetToleranceFactor() const { return toleranceFactor_; }
  void SetPreconditioner(double minDiagonalRatio, double modification) {
    minDiagonalRatio_ = minDiagonalRatio;
    modification_ = modification;
  }
  double GetMinDiagonalRatio() const { return minDiagonalRatio_; }
  double GetModification() const { return modification_; }
  // Iterations of the last solve.
  LONG GetLastIterations() const { return lastIterations_; }
  // How often a solve found the matrix's pattern changed (or none kept) and built the factor's
  // pattern and wavefronts anew.
  LONG GetPatternBuilds() const { return patternBuilds_; }
  // Whether the last solve took the factor of the solve before it unchanged.
  bool FactorWasKept() const { return factorKept_; }
  // The next solve factors anew (on the kept pattern while it holds).
  void ForgetFactor() { factorKnown_ = false; }

  SparseMatrix& GetMatrix() { return matrix_; }
  // The owner fills the compressed matrix itself, row starts included, in place of the row-wise
  // one (which then stays empty): no per-row storage, and the solve reads it as it is.
  void SetCompressedInput(bool on) { compressedInput_ = on; }
  // The backward substitution sums each row from its farthest entry on, so that the row just
  // substituted is waited for last: faster, but other bits than the one-loop substitution's.
  void SetFarFirstBackward(bool on) { farFirst_ = on; }
  bool IsFarFirstBackward() const { return farFirst_; }
  // The iterations on one worker (the factor still on all), each forward substitution scattered
  // along the factor's columns and the product fused into the backward one from the matrix's
  // upper entries kept in the factor's order: about half the memory an iteration reads, the same
  // bits for any worker count, other bits than the split solve's.
  void SetFusedProduct(bool on) { fused_ = on; }
  bool IsFusedProduct() const { return fused_; }
  bool HasCompressedInput() const { return compressedInput_; }
  FixedSparseMatrix& GetFixedMatrix() { return fixed_; }
  const FixedSparseMatrix& GetFixedMatrix() const { return fixed_; }
  std::vector<double>& GetRhs() { return b_; }
  std::vector<double>& GetSolution() { return x_; }
  const Factor& GetFactor() const { return factor_; }

  // The order in which the substitutions may run: blocks of consecutive rows, grouped into levels
  // whose blocks depend only on blocks of earlier levels.
  struct Wavefronts {
    std::vector<std::size_t> blockStart;  // blocks + 1 entries
    std::vector<std::size_t> lowerStart;  // the factor by rows: n + 1 entries
    std::vector<std::uint32_t> lowerColumn;
    std::vector<double> lowerValue;
    std::vector<std::size_t> lowerPosition;  // of each entry by rows, its place in the factor by columns
    std::vector<std::size_t> rowPosition;    // of each entry by columns, its place by rows
    std::vector<std::uint32_t> forwardBlocks, backwardBlocks;     // block indices, level by level
    std::vector<std::size_t> forwardLevels, backwardLevels;       // level starts into the above
  };
  const Wavefronts& GetWavefronts() const { return waves_; }
  // Builds the wavefronts of the current factor; rowsOnly: only the factor by rows.
  void BuildWavefronts();
  void BuildWavefronts(bool rowsOnly);

 private:
  class Team;
  // Whether the kept pattern may still hold: sizes agree (the entries are compared in the solve).
  bool PatternMayHold() const;
  // The compressed matrix (from the row-wise one unless given compressed), the factor's pattern
  // and the wavefronts, anew.
  void BuildPattern();
  iObject* owner_ = nullptr;
  Factor factor_;
  std::vector<double> m_, z_, s_, r_;
  FixedSparseMatrix fixed_;
  SparseMatrix matrix_;
  std::vector<double> b_;
  std::vector<double> x_;
  LONG iterationLimit_ = 0;
  double toleranceFactor_ = 0.01;
  bool clear_ = false;
  std::size_t requestedRows_ = 0;
  double modification_ = 0.0;
  double minDiagonalRatio_ = 0.0;
  LONG lastIterations_ = 0;
  LONG workerCount_ = 0;
  bool compressedInput_ = false;
  bool farFirst_ = false;
  bool fused_ = false;
  std::vector<double> fusedWork_;
  Wavefronts waves_;
  // The pattern the factor and wavefronts were built for; a compressed input's own copy, since the
  // owner refills that matrix in place.
  bool patternValid_ = false;
  std::vector<std::size_t> patternRowStart_;
  std::vector<std::uint32_t> patternColumn_;
  LONG patternBuilds_ = 0;
  // What the current factor was built from: the matrix's diagonal, then its upper entries in the
  // factor's order (a compressed input is refilled in place, so the matrix cannot tell), and the
  // settings. Only a factor the solve built itself is known.
  std::vector<double> factoredInput_;
  double factoredMinDiagonalRatio_ = 0.0, factoredModification_ = 0.0;
  bool factorKnown_ = false;
  bool factorKept_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
