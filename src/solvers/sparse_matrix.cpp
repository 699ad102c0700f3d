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
