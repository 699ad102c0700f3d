#include "solvers/sparse_matrix.h"

#include <algorithm>
#include <cmath>

namespace QUARN_GLOBAL::QUARN_TOLUM {

void SparseMatrix::Resize(std::size_t rows) {
  index.resize(rows);
  value.resize(rows);
}

void SparseMatrix::Clear() {
  for (auto& r : index) r.clear();
  for (auto& r : value) r.clear();
}

bool SparseMatrix::AddEntry(std::size_t row, std::size_t column, double v) {
  const std::size_t n = index.size();
  if (row >= n || column >= n) return false;
  std::vector<std::uint32_t>& cols = index[row];
  auto it = std::lower_bound(cols.begin(), cols.end(), static_cast<std::uint32_t>(column));
  const std::size_t at = static_cast<std::size_t>(it - cols.begin());
  if (it != cols.end() && *it == column) {
    value[row][at] += v;
  } else {
    cols.insert(it, static_cast<std::uint32_t>(column));
    value[row].insert(value[row].begin() + static_cast<std::ptrdiff_t>(at), v);
  }
  return true;
}

double SparseMatrix::Get(std::size_t row, std::size_t column) const {
  if (row >= index.size()) return 0.0;
  const auto& cols = index[row];
  auto it = std::lower_bound(cols.begin(), cols.end(), static_cast<std::uint32_t>(column));
  return it != cols.end() && *it == column ? value[row][static_cast<std::size_t>(it - cols.begin())] : 0.0;
}

void FixedSparseMatrix::ConstructFrom(const SparseMatrix& matrix) {
  rows = matrix.RowCount();
  rowStart.assign(rows + 1, 0);
  for (std::size_t i = 0; i < rows; ++i) rowStart[i + 1] = rowStart[i] + matrix.index[i].size();
  value.resize(rowStart[rows]);
  column.resize(rowStart[rows]);
  for (std::size_t i = 0; i < rows; ++i) {
    std::copy(matrix.index[i].begin(), matrix.index[i].end(), column.begin() + static_cast<std::ptrdiff_t>(rowStart[i]));
    std::copy(matrix.value[i].begin(), matrix.value[i].end(), value.begin() + static_cast<std::ptrdiff_t>(rowStart[i]));
  }
}

void FixedSparseMatrix::Multiply(const std::vector<double>& x, std::vector<double>& y) const {
  if (x.size() != rows) return;
  y.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    double sum = 0.0;
    for (std::size_t p = rowStart[i]; p < rowStart[i + 1]; ++p) sum += value[p] * x[column[p]];
    y[i] = sum;
  }
}

double MultiplyRowsDot(const FixedSparseMatrix& a, const double* x, double* y, std::size_t begin, std::size_t end) {
  const double* value = a.value.data();
  const std::uint32_t* column = a.column.data();
  const std::size_t* start = a.rowStart.data();
  double dot = 0.0;
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const std::size_t p0 = start[i], p1 = start[i + 1], p2 = start[i + 2], p3 = start[i + 3], p4 = start[i + 4];
    const std::size_t common = std::min(std::min(p1 - p0, p2 - p1), std::min(p3 - p2, p4 - p3));
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t k = 0; k < common; ++k) {
      s0 += value[p0 + k] * x[column[p0 + k]];
      s1 += value[p1 + k] * x[column[p1 + k]];
      s2 += value[p2 + k] * x[column[p2 + k]];
      s3 += value[p3 + k] * x[column[p3 + k]];
    }
    for (std::size_t p = p0 + common; p < p1; ++p) s0 += value[p] * x[column[p]];
    for (std::size_t p = p1 + common; p < p2; ++p) s1 += value[p] * x[column[p]];
    for (std::size_t p = p2 + common; p < p3; ++p) s2 += value[p] * x[column[p]];
    for (std::size_t p = p3 + common; p < p4; ++p) s3 += value[p] * x[column[p]];
    y[i] = s0;
    y[i + 1] = s1;
    y[i + 2] = s2;
    y[i + 3] = s3;
    dot += x[i] * s0;
    dot += x[i + 1] * s1;
    dot += x[i + 2] * s2;
    dot += x[i + 3] * s3;
  }
  for (; i < end; ++i) {
    double sum = 0.0;
    for (std::size_t p = start[i]; p < start[i + 1]; ++p) sum += value[p] * x[column[p]];
    y[i] = sum;
    dot += x[i] * sum;
  }
  return dot;
}

namespace {

// With Update: x += alpha s and r -= alpha q first, row by row, and the largest |r| after it. Then
// y = L^-1 r, each row's result scattered down its column of L at once: y holds 0 on entry and
// each row's negated sum until the row is reached. The next row's share stays in a register, so
// the chain from row to row is one product, one difference and the scaling.
template <bool Update>
double ForwardPass(const FactoredSymmetric& a, double alpha, const double* s, const double* q, double* x, double* r,
                   double* y) {
  const std::size_t* start = a.start;
  const std::uint32_t* index = a.index;
  const double* factor = a.factor;
  double residual = 0.0, carry = 0.0;
  for (std::size_t i = 0; i < a.n; ++i) {
    if constexpr (Update) {
      x[i] += alpha * s[i];
      r[i] -= alpha * q[i];
      residual = std::max(residual, std::fabs(r[i]));
    }
    const double yi = (r[i] + y[i] - carry) * a.invDiagonal[i];
    y[i] = yi;
    std::size_t p = start[i];
    const std::size_t end = start[i + 1];
    carry = 0.0;
    if (p < end && index[p] == i + 1) carry = factor[p++] * yi;
    for (; p < end; ++p) y[index[p]] -= factor[p] * yi;
  }
  return residual;
}

// z = L^-T y, leaving y at 0 for the next forward pass, and w = A z: row i's upper part is gathered
// from the z below it along with the substitution, its lower part scattered into the rows below
// once z_i is known. The substitution sums from its farthest entry and takes the row just done
// from a register, last. Returns z . r.
double BackwardPass(const FactoredSymmetric& a, double* y, double* z, double* w, const double* r) {
  const std::size_t* start = a.start;
  const std::uint32_t* index = a.index;
  const double* factor = a.factor;
  const double* upper = a.upper;
  double dot = 0.0, previous = 0.0;
  for (std::size_t i = a.n; i-- > 0;) {
    const std::size_t begin = start[i], end = start[i + 1];
    const bool chained = begin < end && index[begin] == i + 1;
    double zi = y[i], upperSum = 0.0;
    y[i] = 0.0;
    for (std::size_t p = end; p-- > begin + chained;) {
      const double zj = z[index[p]];
      zi -= factor[p] * zj;
      upperSum += upper[p] * zj;
    }
    if (chained) {
      zi -= factor[begin] * previous;
      upperSum += upper[begin] * previous;
    }
    zi *= a.invDiagonal[i];
    z[i] = zi;
    previous = zi;
    w[i] = a.diagonal[i] * zi + upperSum;
    for (std::size_t p = begin; p < end; ++p) w[index[p]] += upper[p] * zi;
    dot += zi * r[i];
  }
  return dot;
}

// s = z + beta s and q = w + beta q (so q = A s), and s . q.
double NextDirection(std::size_t n, double beta, const double* z, const double* w, double* s, double* q) {
  double sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = z[i] + beta * s[i];
    q[i] = w[i] + beta * q[i];
    sq += s[i] * q[i];
  }
  return sq;
}

}  // namespace

SolveOutcome SolveFactoredSymmetric(const FactoredSymmetric& a, const double* b, double* x, double tolerance,
                                    std::int64_t limit, std::vector<double>& work) {
  const std::size_t n = a.n;
  SolveOutcome out;
  if (n == 0) return out;
  work.resize(6 * n);
  double* r = work.data();
  double* y = r + n;
  double* z = y + n;
  double* w = z + n;
  double* s = w + n;
  double* q = s + n;
  std::copy(b, b + n, r);
  std::fill(y, y + n, 0.0);
  ForwardPass<false>(a, 0.0, s, q, x, r, y);
  double rho = BackwardPass(a, y, z, w, r);
  if (rho == 0.0 || std::isnan(rho)) return out;
  std::copy(z, z + n, s);
  std::copy(w, w + n, q);
  double sq = VectorDot(n, s, q);
  for (;;) {
    if (out.iterations >= limit) return out;
    ++out.iterations;
    const double alpha = rho / sq;
    if (ForwardPass<true>(a, alpha, s, q, x, r, y) <= tolerance) {
      out.converged = true;
      return out;
    }
    const double rhoNew = BackwardPass(a, y, z, w, r);
    const double beta = rho == 0.0 ? 0.0 : rhoNew / rho;
    rho = rhoNew;
    sq = NextDirection(n, beta, z, w, s, q);
  }
}

void VectorAxpy(std::size_t n, double a, const double* x, double* y) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

double VectorDot(std::size_t n, const double* x, const double* y) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

std::size_t VectorMaxAbsIndex(std::size_t n, const double* x) {
  std::size_t best = 0;
  double largest = -1.0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::fabs(x[i]) > largest) {
      largest = std::fabs(x[i]);
      best = i;
    }
  return best;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
