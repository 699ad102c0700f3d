#include "solvers/cg_solver.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QUARN_GLOBAL::QUARN_TOLUM {

double AccuracyToTolerance(double accuracy) {
  if (accuracy == 0.0) return 0.01;
  static const struct {
    double below, factor;
  } kTable[] = {{0.1, 1e-3}, {0.2, 1e-4}, {0.3, 1e-5}, {0.4, 1e-6}, {0.5, 1e-7},
                {0.6, 1e-8}, {0.7, 1e-9}, {0.8, 1e-10}, {0.9, 1e-11}, {1.0, 1e-12}};
  for (const auto& row : kTable)
    if (accuracy < row.below) return row.factor;
  return 1e-13;
}

void Grid_CGSolver::Reset() {
  iBase::Reset();
  std::fill(b_.begin(), b_.end(), 0.0);
  if (clear_) std::fill(x_.begin(), x_.end(), 0.0);
  matrix_.Clear();
}

void Grid_CGSolver::FreeData(bool all) {
  if (all) iBase::FreeData(all);
  b_.clear();
  b_.shrink_to_fit();
  matrix_.Resize(0);
  matrix_.index.shrink_to_fit();
  matrix_.value.shrink_to_fit();
}

bool Grid_CGSolver::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  iterationLimit_ = handle_.GetLong(kParamSolverIterations, 0);
  toleranceFactor_ = AccuracyToTolerance(handle_.GetDouble(kParamSolverAccuracy, 0.0));
  clear_ = true;
  modification_ = handle_.GetDouble(kParamPreconditionerModification, 0.0);
  minDiagonalRatio_ = handle_.GetDouble(kParamPreconditionerMinDiagonal, 0.0);
  return true;
}

void Grid_CGSolver::ReleaseLinks() {
  owner_ = nullptr;
  iObject::ReleaseLinks();
}

void Grid_CGSolver::Prepare(int flags) {
  if (!owner_) {
    SetState(kStateDataReady, false);
    return;
  }
  if (b_.size() != requestedRows_) {
    b_.assign(requestedRows_, 0.0);
    x_.assign(requestedRows_, 0.0);
    matrix_.Resize(requestedRows_);
  }
  Reset();
  SetState(kStateDataReady, true);
}

void Grid_CGSolver::Execute(EvaluationThreadData& data) {
  if (HasState(kStateDataReady)) Solve();
}

bool Grid_CGSolver::Solve() {
  const std::size_t n = b_.size();
  lastIterations_ = 0;
  for (auto* v : {&m_, &z_, &s_, &r_})
    if (v->size() != n) v->resize(n);
  if (x_.size() != n) x_.assign(n, 0.0);
  r_ = b_;
  if (n == 0) return true;
  const double largest = std::fabs(r_[VectorMaxAbsIndex(n, r_.data())]);
  if (largest == 0.0) return true;
  const double tol = largest * toleranceFactor_;
  BuildPreconditioner(minDiagonalRatio_, modification_);
  ApplyPreconditioner(r_, z_);
  double rho = VectorDot(n, z_.data(), r_.data());
  if (rho == 0.0 || std::isnan(rho)) return false;
  s_ = z_;
  if (iterationLimit_ < 1) return false;
  double* x = x_.data();
  double* r = r_.data();
  double* z = z_.data();
  double* s = s_.data();
  const FixedSparseMatrix& a = fixed_;
  for (LONG it = 0; it < iterationLimit_; ++it) {
    lastIterations_ = it + 1;
    // z = A s and s . z in one pass.
    double sz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t p = a.rowStart[i]; p < a.rowStart[i + 1]; ++p) sum += a.value[p] * s[a.column[p]];
      z[i] = sum;
      sz += s[i] * sum;
    }
    const double alpha = rho / sz;
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * s[i];
      r[i] -= alpha * z[i];
      residual = std::max(residual, std::fabs(r[i]));
    }
    if (residual <= tol) return true;
    ApplyPreconditioner(r_, z_);
    const double rhoNew = VectorDot(n, z, r);
    const double beta = rho == 0.0 ? 0.0 : rhoNew / rho;
    for (std::size_t i = 0; i < n; ++i) s[i] = z[i] + beta * s[i];
    rho = rhoNew;
  }
  return false;
}

void Grid_CGSolver::BuildPreconditioner(double minDiagonalRatio, double modification) {
  // The compressed copy serves the products of the solve as well; its rows are contiguous.
  fixed_.ConstructFrom(matrix_);
  const FixedSparseMatrix& a = fixed_;
  const std::size_t n = a.rows;
  Factor& f = factor_;
  f.n = n;
  f.invDiagonal.assign(n, 0.0);
  f.matrixDiagonal.assign(n, 0.0);
  f.colStart.assign(n + 1, 0);
  // The upper part of row i is the lower part of column i (the matrix is symmetric).
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t upper = 0;
    for (std::size_t p = a.rowStart[i]; p < a.rowStart[i + 1]; ++p) upper += a.column[p] > i;
    f.colStart[i + 1] = f.colStart[i] + upper;
  }
  f.value.resize(f.colStart[n]);
  f.row.resize(f.colStart[n]);
  std::vector<double>& diagonal = m_;
  diagonal.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t out = f.colStart[i];
    for (std::size_t p = a.rowStart[i]; p < a.rowStart[i + 1]; ++p) {
      const std::uint32_t col = a.column[p];
      if (col == i) {
        f.matrixDiagonal[i] = a.value[p];
        diagonal[i] = a.value[p];
      } else if (col > i) {
        f.row[out] = col;
        f.value[out] = a.value[p];
        ++out;
      }
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double d0 = f.matrixDiagonal[k];
    if (d0 == 0.0) continue;
    double d = diagonal[k];
    if (d < minDiagonalRatio * d0) d = d0;
    const double inv = 1.0 / std::sqrt(d);
    f.invDiagonal[k] = inv;
    const std::size_t begin = f.colStart[k], end = f.colStart[k + 1];
    for (std::size_t p = begin; p < end; ++p) f.value[p] *= inv;
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint32_t j = f.row[p];
      const double e = f.value[p];
      double missing = 0.0;
      // Earlier entries of column k whose row has no entry in row j of the matrix: dropped fill.
      std::size_t b = a.rowStart[j];
      const std::size_t bEnd = a.rowStart[j + 1];
      for (std::size_t q = begin; q < p; ++q) {
        while (b < bEnd && a.column[b] < f.row[q]) ++b;
        if (b == bEnd || a.column[b] != f.row[q]) missing += f.value[q];
      }
      diagonal[j] -= e * e;
      // Later entries eliminate into column j where its pattern has them, else they are dropped.
      std::size_t q = f.colStart[j];
      const std::size_t qEnd = f.colStart[j + 1];
      for (std::size_t t = p + 1; t < end; ++t) {
        const std::uint32_t m = f.row[t];
        while (q < qEnd && f.row[q] < m) ++q;
        if (q < qEnd && f.row[q] == m)
          f.value[q] -= e * f.value[t];
        else
          missing += f.value[t];
      }
      diagonal[j] -= modification * e * missing;
    }
  }
}

void Grid_CGSolver::ApplyPreconditioner(const std::vector<double>& r, std::vector<double>& z) const {
  const Factor& f = factor_;
  const std::size_t n = f.n;
  if (r.size() != n || f.invDiagonal.size() != n) return;
  z = r;
  for (std::size_t i = 0; i < n; ++i) {
    z[i] *= f.invDiagonal[i];
    const double zi = z[i];
    for (std::size_t p = f.colStart[i]; p < f.colStart[i + 1]; ++p) z[f.row[p]] -= f.value[p] * zi;
  }
  for (std::size_t i = n; i-- > 0;) {
    double zi = z[i];
    for (std::size_t p = f.colStart[i]; p < f.colStart[i + 1]; ++p) zi -= f.value[p] * z[f.row[p]];
    z[i] = zi * f.invDiagonal[i];
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
