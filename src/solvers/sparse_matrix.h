// @brief Row-wise sparse matrices for the pressure and viscosity systems (`SparseMatrix`), their
// compressed copy for fast products (`FixedSparseMatrix`) and the vector kernels of the solves.
//
//   SparseMatrix a(3);
//   a.AddEntry(0, 0, 2.0);          // rows keep their columns sorted; repeated entries add up
//   a.AddEntry(0, 1, -1.0);
//   FixedSparseMatrix f;
//   f.ConstructFrom(a);
//   f.Multiply(x, y);               // y = A x
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QUARN_GLOBAL::QUARN_TOLUM {

class SparseMatrix {
 public:
  SparseMatrix() = default;
  explicit SparseMatrix(std::size_t rows) { Resize(rows); }

  // Rows beyond the new count are dropped; new rows are empty.
  void Resize(std::size_t rows);
  // Every row emptied; the row count stays.
  void Clear();
  // Adds value to entry (row, column); a missing column is inserted at its sorted place. An index
  // outside the matrix is refused (false), so a stray neighbour can never reach memory.
  bool AddEntry(std::size_t row, std::size_t column, double value);

  std::size_t RowCount() const { return index.size(); }
  // The entry, or 0 when it is not stored.
  double Get(std::size_t row, std::size_t column) const;

  // Per row: sorted column indices and their values.
  std::vector<std::vector<std::uint32_t>> index;
  std::vector<std::vector<double>> value;
};

// A SparseMatrix in compressed rows, so products read contiguous arrays.
class FixedSparseMatrix {
 public:
  void ConstructFrom(const SparseMatrix& matrix);
  // y = A x; nothing when x's length differs from the row count.
  void Multiply(const std::vector<double>& x, std::vector<double>& y) const;

  std::size_t rows = 0;
  std::vector<double> value;
  std::vector<std::uint32_t> column;
  std::vector<std::size_t> rowStart;  // rows + 1 entries
};

// y[i] = (A x)[i] for the rows [begin, end), and the sum of x[i] y[i] over them in row order. Each
// row sums its products in column order from 0, as one loop over the row would, so the bits agree
// with that loop; four rows run side by side so that their chains of additions overlap.
double MultiplyRowsDot(const FixedSparseMatrix& a, const double* x, double* y, std::size_t begin, std::size_t end);

// A symmetric matrix by its diagonal and its strict upper part, row by row in rising columns,
// with an incomplete Cholesky factor L on that pattern kept beside it: factor[p] is L's entry
// (index[p], row) scaled by the row's invDiagonal, as a column of L.
struct FactoredSymmetric {
  std::size_t n = 0;
  const std::size_t* start = nullptr;  // n + 1 entries
  const std::uint32_t* index = nullptr;
  const double* upper = nullptr;
  const double* diagonal = nullptr;
  const double* factor = nullptr;
  const double* invDiagonal = nullptr;
};

struct SolveOutcome {
  bool converged = false;
  std::int64_t iterations = 0;
};

// Conjugate gradient on a FactoredSymmetric from r = b (x is added to), until max|r| <= tolerance
// or `limit` iterations; one thread. Each iteration reads the pattern twice: the forward
// substitution scatters along L's columns, and the backward one gathers along them and gives A z
// on the way (upper part gathered, lower part scattered), so A s follows from s = z + beta s as
// A z + beta A s. `work` is kept by the caller so that a solve allocates nothing.
SolveOutcome SolveFactoredSymmetric(const FactoredSymmetric& a, const double* b, double* x, double tolerance,
                                    std::int64_t limit, std::vector<double>& work);

// y += a x over n entries.
void VectorAxpy(std::size_t n, double a, const double* x, double* y);
double VectorDot(std::size_t n, const double* x, const double* y);
// Index of the entry of largest magnitude; 0 for an empty vector.
std::size_t VectorMaxAbsIndex(std::size_t n, const double* x);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
